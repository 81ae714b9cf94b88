// The "zorvi-page voip" command line: the VoIP page parameters as options, where to find the
// agent, and how to show the outcome.
//
//   --server HOST[:PORT]  testto (required)      --lines N            lines
//   --rate N              packetspersecond        --duration S         simulationseconds
//   --packet-size BYTES   bytesperpacket          --discard-ms MS      discardms
//   --sip LETTERS         siptests (R, I, B)      --alg                adds F to siptests
//   --sip-transport udp|tcp  siptype              --rtt N              rttnumtests
//   --jitter deviation|rfc3550  r3 (no / yes)     --dscp N             dscp
//   --group-id N, --test-id N, --sid TEXT, --param KEY=VALUE (repeatable)
//
// Only the options given are written; the agent applies its defaults to the rest. The time
// limit defaults to 60 s plus twice the call's length.
//
// Thread safety: call from one thread. Failure: never exits or throws; run = false with the
// exit code and the text to print.
#pragma once

#include <optional>
#include <string>

#include "page/cli/page_session.h"
#include "page/cli/request_params.h"

namespace zorvi::pagecli {

struct VoipCliRequest {
  bool run = false;
  int exit_code = 0;
  std::string out_text;
  std::string err_text;

  std::string server;
  ParamList params;  // in the order a page writes them, testtype first
  SessionOptions session;
  bool json = false;
  bool progress = true;
  bool verbose = false;
};

// argv[1] is "voip".
VoipCliRequest ParseVoipCommandLine(int argc, const char* const* argv);

}  // namespace zorvi::pagecli
