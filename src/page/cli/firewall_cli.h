// "zorvi-page firewall": asks the agent which TCP and UDP ports of the test server this machine
// can reach, with live progress (the port under test, open and blocked so far) and the final
// lists as a table or JSON.
//
//   zorvi-page firewall --server 127.0.0.1:9000 --tcp 80,443,8000-8010 --udp 5060-5061
//       --attempts 2 --probe-timeout 1000 --check
//   zorvi-page firewall --server 127.0.0.1:9000 --ports 80/80/tcp/3+5060/5061/udp/2/x/4000/yes
//
// --ports is the page's "testports" text as it stands; --tcp/--udp/--attempts/--probe-timeout/
// --check build that text (one block per list item). Exit codes are zorvi-page's (run_outcome.h);
// a run is ok when the agent sent the final lists.
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code; nothing is
// thrown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page/cli/page_cli.h"

namespace zorvi::pagecli {

// The "testports" text for port lists ("80,443,5000-5010") of each protocol; empty with *error
// set when a list cannot be read. timeout_ms 0: the agent's default (and no check).
std::optional<std::string> BuildTestPorts(std::string_view tcp, std::string_view udp, int attempts,
                                          int timeout_ms, bool check, std::string* error);

// A time limit for the whole run from a "testports" text: every port at its worst (no answer,
// and the time-out check's wait), plus a fixed allowance.
int FirewallTimeoutMs(std::string_view test_ports);

// argv[1] is "firewall".
int RunFirewallCli(int argc, const char* const* argv, CliStreams streams);

}  // namespace zorvi::pagecli
