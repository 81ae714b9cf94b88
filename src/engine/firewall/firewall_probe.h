// The two probes of one port and the request that asks the server to open it.
//
// RequestOpenPort GETs "/plimsek/plugin/firewall/openport?port=%d&threadtimeout=%d&prot=%s
// &ip=%s&tok=%u" from the test server, connecting to the address the probes use (the server's
// name still goes in the Host line): agreed when the status is 200 and the body begins with
// "status=ok" (in any letter case); "error=too many ports open" is a refusal worth asking
// again; any other answer refuses, for the reason the answer gives.
//
// TcpProbe starts every attempt's non-blocking connect at once and waits (100 ms at a time)
// until the time-out, or until every attempt connected or was refused; after the first
// connection the others get only 50 ms more. A connect counts only when it completed (socket
// error 0): Linux also reports a refused connect as writable.
//
// UdpProbe sends every attempt's datagram ("test", or "test,k,token,timeout" for the time-out
// check) on a socket connected to the port, and fills the result slots in arrival order until
// every answer came or the time-out passed (50 ms after the first answer without the check). An
// ICMP error on the socket (port unreachable) is no answer. With the check, an answered port
// must also get one more datagram within the time-out plus the grace (10 s), else it counts as
// not open.
//
// Both write the engine log lines of a probe and answer whether the port is open. They run on
// the worker and stop waiting early when the test is asked to terminate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/firewall/firewall_context.h"
#include "platform/socket_api.h"

namespace zorvi::engine {

inline constexpr int32_t kOpenPortDefaultThreadTimeoutMs = 5000;
inline constexpr int32_t kTimeoutCheckGraceMs = 10000;
inline constexpr int kUdpAnswerBytes = 1500;

// The connect of a socket that polls writable completed, rather than failed: no pending error,
// and a peer. (A refused connect polls writable with an error; one that failed at once, an
// unreachable network say, polls writable with no error but was never connected.)
bool TcpConnectCompleted(platform::SocketHandle fd);

struct OpenPortAnswer {
  enum class Kind { kOpened, kBusy, kRefused };
  Kind kind = Kind::kRefused;
  // Why not: the server's words after "error=", "HTTP status <n>", "no answer from the server"
  // or "unexpected answer".
  std::string reason;
};

// What the server answers to a body (and HTTP status 200): the first line, in any letter case.
OpenPortAnswer ReadOpenPortAnswer(std::string_view body);

OpenPortAnswer RequestOpenPort(const FirewallContext& t, int32_t port, int32_t thread_timeout_ms,
                               int protocol, uint32_t token);

// results: the port's attempts slots, all -1 on entry.
bool TcpProbe(const FirewallContext& t, int32_t port, const FirewallRange& r, int32_t* results);
bool UdpProbe(const FirewallContext& t, int32_t port, const FirewallRange& r, int32_t* results);

}  // namespace zorvi::engine
