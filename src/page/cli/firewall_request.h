// The firewall test's "testports" text as zorvi-page builds it from port lists, and the time
// limit of a run over such a text.
//
// testports is a "+"-joined list of blocks "first/last/tcp|udp/attempts[/-/timeout/check]";
// timeout and the UDP time-out check ("yes") carry over to the blocks after the one that sets
// them.
//
// Thread safety: pure functions. Failures: BuildTestPorts says what is wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvi::pagecli {

// The "testports" text for port lists ("80,443,5000-5010") of each protocol; empty with *error
// set when a list cannot be read. timeout_ms 0: the agent's default (and no check).
std::optional<std::string> BuildTestPorts(std::string_view tcp, std::string_view udp, int attempts,
                                          int timeout_ms, bool check, std::string* error);

// A time limit for the whole run from a "testports" text: every port at its worst (no answer,
// and the time-out check's wait), plus a fixed allowance.
int FirewallTimeoutMs(std::string_view test_ports);

}  // namespace zorvi::pagecli
