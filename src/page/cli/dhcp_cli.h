// "zorvi-page dhcp": asks the agent whether a DHCP server answers on this machine's segment,
// and which of the requested options it offers.
//
//   zorvi-page dhcp --server 127.0.0.1:9000 --options 1,3,6,15 [--retries N] [--wait S] [--json]
//
// It sends the version exchange and one type 12 request "testtype=dhcp&testto=...&options=
// 1+3+6+15...", follows the agent's messages (progress, the result "&ip=&optreq=&optrec=", the
// audit, the report id), and prints a table or one JSON object (dhcp_output.h). The offered,
// server and relay addresses come from the audit text. It exits with 0 when the test ran,
// whether or not a server answered; 5 when the agent reported an error; when that error is the
// DHCP client port that could not be bound, the hint says how to grant the capability.
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "page/cli/command_line.h"
#include "page/cli/page_cli.h"

namespace zorvi::pagecli {

struct DhcpCliValues {
  std::string options;
  int retries = 0;
  int wait = 0;
};

void AddDhcpOptions(CLI::App* sub, DhcpCliValues* values, const char* group);
// The options given, into the test's choices.
void FinishDhcpOptions(const DhcpCliValues& values, const CLI::App& sub, TestOptions* test);

// Runs a DHCP request and prints its outcome; the exit code.
int RunDhcpCommand(const CliRequest& request, CliStreams streams);

}  // namespace zorvi::pagecli
