// zorvi-page dhcp: asks the agent whether a DHCP server answers on this machine's segment,
// and which of the requested options it offers.
//
//   zorvi-page dhcp --server 127.0.0.1:9000 --options 1,3,6,15 [--retries N] [--wait S] [--json]
//
// It sends the version exchange and one type 12 request "testtype=dhcp&testto=...&options=
// 1+3+6+15...", follows the agent's messages (progress, the result "&ip=&optreq=&optrec=", the
// audit, the report id), and prints a table or one JSON object (dhcp_output.h). The offered,
// server and relay addresses come from the audit text. Exit codes are those of the speed
// test (run_outcome.h): 0 when the test ran, whether or not a server answered; 5 when the agent
// reported an error; when that error is the DHCP client port that could not be bound, the hint
// says how to grant the capability.
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code.
#pragma once

#include "page/cli/page_cli.h"

namespace zorvi::pagecli {

// True when the command line asks for the DHCP test (its first argument is "dhcp").
bool IsDhcpCommand(int argc, const char* const* argv);

int RunDhcpPageCli(int argc, const char* const* argv, CliStreams streams);

}  // namespace zorvi::pagecli
