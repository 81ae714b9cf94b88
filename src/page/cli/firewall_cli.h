// "zorvi-page firewall": asks the agent which TCP and UDP ports of the test server this machine
// can reach, with live progress (the port under test, open and blocked so far) and the final
// lists as a table or JSON.
//
//   zorvi-page firewall --server 127.0.0.1:9000 --tcp 80,443,8000-8010 --udp 5060-5061
//       --attempts 2 --probe-timeout 1000 --check
//   zorvi-page firewall --server 127.0.0.1:9000 --ports 80/80/tcp/3+5060/5061/udp/2/x/4000/yes
//
// --ports is the page's "testports" text as it stands; --tcp/--udp/--attempts/--probe-timeout/
// --check build that text (firewall_request.h, one block per list item). A run is ok when the
// agent sent the final lists.
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code; nothing is
// thrown.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "page/cli/command_line.h"
#include "page/cli/firewall_request.h"
#include "page/cli/page_cli.h"

namespace zorvi::pagecli {

struct FirewallCliValues {
  std::string ports;
  std::string tcp;
  std::string udp;
  int attempts = 3;
  int probe_timeout = 0;
  bool check = false;
};

void AddFirewallOptions(CLI::App* sub, FirewallCliValues* values, const char* group);
// The options given, into the test's "testports"; empty, or what is wrong with them.
std::string FinishFirewallOptions(const FirewallCliValues& values, const CLI::App& sub,
                                  TestOptions* test);

// Runs a firewall request and prints its outcome; the exit code.
int RunFirewallCommand(const CliRequest& request, CliStreams streams);

}  // namespace zorvi::pagecli
