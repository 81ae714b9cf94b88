// The firewall port test: which TCP and UDP ports of a test server this machine can reach
// through local firewalls, NAT and proxies. For every port it asks the server over HTTP to open
// that port for a while, then tries to reach it (TCP: several simultaneous non-blocking
// connects; UDP: several small datagrams the server echoes, with an optional check that a NAT
// mapping outlives the configured time-out). A port that answers at least once is open, one
// that does not is blocked. A port the server would not open (it refused, or did not answer)
// was never probed: it is neither open nor blocked but "not opened", with the server's reason
// in the engine log; a "too many ports open" refusal is asked again, with growing pauses, for
// as long as the port's own open time (its thread time-out) and a second more, since the
// server's ports close by themselves within that time. The open-port request goes to the
// address the probes use (the name is resolved once, at the start), so that a name with
// several addresses cannot open a port on one server and probe another. Ports come in ranges
// ("blocks"); after each the engine posts a report of that block to the report server and
// files the next under the test id the server gave it.
//
// The calls follow the engine's test-family conventions (engine_family.h): int codes, results
// through out-parameters, -3 for a handle that is not a live firewall test.
//
// Ports outside 1-65535 are skipped: never requested or probed, neither open nor blocked, never
// reported (a port number is never cut to 16 bits). A connect the server's machine refused is
// no answer, and so is an ICMP port-unreachable error on the UDP socket.
//
// Ownership: the caller owns the handle until DestroyFirewallTest. Thread safety: one owner
// thread calls the API while the worker runs; the counts and the status may be read at any
// time, the results only in status 7.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine_handle.h"

namespace zorvi::engine {

inline constexpr int kFirewallTcp = 0;
inline constexpr int kFirewallUdp = 1;
inline constexpr int32_t kFirewallDefaultTimeoutMs = 2000;
inline constexpr int32_t kFirewallLowestPort = 1;
inline constexpr int32_t kFirewallHighestPort = 65535;
// Probes per port: the block report carries at most this many results of a port, and each TCP
// attempt holds a socket while the port is probed. A range asking for more is refused.
inline constexpr int32_t kFirewallMaxAttempts = 300;
// Result entries one range may hold (ports × attempts): every range AddFirewallPortsEx accepts
// fits, so that none is skipped for its size.
inline constexpr int64_t kFirewallMaxResults =
    int64_t{kFirewallHighestPort - kFirewallLowestPort + 1} * kFirewallMaxAttempts;

// What a port's test found (IsFirewallPortOpen, GetFirewallPortStates).
inline constexpr int kFirewallPortUntested = -1;  // in no range of that protocol
inline constexpr int kFirewallPortBlocked = 0;    // probed, no attempt answered
inline constexpr int kFirewallPortOpen = 1;       // an attempt answered
inline constexpr int kFirewallPortNotOpened = 2;  // the server would not open it: not probed

// server: the server that opens ports and is probed; report_server: where block reports go
// (null: none are posted). echo ≥ 0 sets the engine-wide log echo, < 0 keeps it.
int CreateFirewallTest(TestHandle* out, const char* server, const char* report_server, int echo);
// protocol 0 TCP, 1 UDP. A last port of 0 means the first port; bounds given the wrong way
// round are swapped. timeout_ms ≤ 0 means 2000. attempts < 0 probe as 0; more than
// kFirewallMaxAttempts are refused (-15) and the range is not added.
int AddFirewallPorts(TestHandle h, int protocol, int32_t first_port, int32_t last_port,
                     int32_t attempts);
int AddFirewallPortsEx(TestHandle h, int protocol, int32_t first_port, int32_t last_port,
                       int32_t attempts, int32_t timeout_ms, int32_t timeout_check);
// Null: a fresh MakeReportSid() text.
int SetFirewallSid(TestHandle h, const char* sid);
int SetFirewallTestSpecId(TestHandle h, int32_t id);
int SetFirewallTestId(TestHandle h, int32_t id);
int SetFirewallProxy(TestHandle h, int32_t flag);

int StartFirewallTest(TestHandle h, int wait);
int GetFirewallTestStatus(TestHandle h, int32_t* status);
int TerminateFirewallTest(TestHandle h);
int DestroyFirewallTest(TestHandle h);

// Ports found open / blocked so far over all ranges: at any time; a failed test answers its
// error.
int GetFirewallOpenCount(TestHandle h, int32_t* count);
int GetFirewallBlockedCount(TestHandle h, int32_t* count);
// Ports the server would not open, so far over all ranges; same rules.
int GetFirewallNotOpenedCount(TestHandle h, int32_t* count);
// The report id the server gave the report of range `index` (adding order, from 0); 0 until
// then. -15 when the index is not that of a range.
int GetFirewallReportId(TestHandle h, int32_t index, int32_t* id);
// The test id (after the test: the one the server gave the block reports).
int GetFirewallTestId(TestHandle h, int32_t* id);

// In status 7 only: *result -1 when the port lies in no range of that protocol (or outside
// 1-65535), 0 when it does but no attempt answered, 1 when an attempt answered in some range of
// that protocol, 2 when no range probed it because the server would not open it. -1 while
// running, the test's error after a failure, -7 after termination.
int IsFirewallPortOpen(TestHandle h, int32_t port, int protocol, int32_t* result);
// The same answer for every port 0-65535 of a protocol at once (index = port), built with one
// walk over the ranges. Same gate as IsFirewallPortOpen.
int GetFirewallPortStates(TestHandle h, int protocol, std::vector<int8_t>* states);

// For tests: the extra wait of the UDP time-out check beyond the time-out (10000 ms).
int SetFirewallCheckGraceForTesting(TestHandle h, int32_t grace_ms);

}  // namespace zorvi::engine
