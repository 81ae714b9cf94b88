// "zorvi-page voip": the VoIP test's options, and its run with a progress line on the error
// stream and the result table (or the JSON object) on the output stream.
//
//   --lines N            lines                  --rate N              packetspersecond
//   --duration S         simulationseconds      --packet-size BYTES   bytesperpacket
//   --discard-ms MS      discardms              --sip LETTERS         siptests (R, I, B)
//   --alg                adds F to siptests     --sip-transport udp|tcp  siptype
//   --rtt N              rttnumtests            --jitter deviation|rfc3550  r3 (no / yes)
//   --dscp N             dscp
//
// The session is the one every test uses (page_session.h); what the VoIP run means is read
// from its messages here (voip_result.h).
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "page/cli/agent_event.h"
#include "page/cli/command_line.h"
#include "page/cli/page_cli.h"
#include "page/cli/page_session.h"
#include "page/cli/progress_display.h"
#include "page/cli/voip_result.h"

namespace zorvi::pagecli {

struct VoipCliValues {
  int lines = 0;
  int rate = 0;
  int duration = 0;
  int packet_size = 0;
  int discard_ms = 0;
  std::string sip;
  bool alg = false;
  std::string sip_transport;
  int rtt = 0;
  std::string jitter;
  int dscp = 0;
};

void AddVoipOptions(CLI::App* sub, VoipCliValues* values, const char* group);
// The options given, into the test's choices.
void FinishVoipOptions(const VoipCliValues& values, const CLI::App& sub, TestOptions* test);

// Runs a VoIP request and prints its outcome; the exit code: 0 when both directions have
// figures, 9 when one is missing, 5 after an error that is not one of the agent's notices.
int RunVoipCommand(const CliRequest& request, CliStreams streams);

// Collects a VoIP run from the agent's messages, and shows its progress line in the given
// style.
class VoipRunObserver : public RunObserver {
 public:
  VoipRunObserver(std::ostream& progress_out, ProgressStyle style) : line_(progress_out, style) {}
  void OnMessage(const std::string& message, const AgentEvent& event) override;
  StatusLine& line() { return line_; }
  VoipRun& run() { return run_; }

 private:
  StatusLine line_;
  VoipRun run_;
};

}  // namespace zorvi::pagecli
