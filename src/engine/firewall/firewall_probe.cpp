/*
 * Probes one port of the server's resolved address over TCP or UDP and asks the test server over
 * HTTP to open a port for such a probe. The probes read three things from the shared context: the
 * resolved address text, the terminate flag (checked between waits) and, for UDP, the check grace.
 * They write only the caller's result slots, one per attempt, where -1 stays for no answer.
 * RequestOpenPort builds the openport query, sends it through ToAddress so the HTTP connection
 * reaches the same address as the probes, and hands a 200 body to ReadOpenPortAnswer to classify.
 */
#include "engine/firewall/firewall_probe.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/net/http_transport.h"
#include "engine/net/socket.h"
#include "platform/clock.h"
#include "platform/socket_api.h"

namespace zorvi::engine {
namespace {

// Once any attempt answers, the rest get only this many more milliseconds.
constexpr int32_t kAfterFirstAnswerMs = 50;
constexpr uint32_t kTcpWaitMs = 100;
constexpr int kUdpWaitUs = 10000;
// A range time-out at or above this, or of 0, is replaced by kFirewallDefaultTimeoutMs.
constexpr int32_t kLongTimeoutMs = 10000;

uint32_t Since(uint32_t start) {
  return platform::TimeGetTime() - start;
}

// One log line per attempt: its time in ms, or "--" when it got no answer.
void LogResults(const int32_t* results, int32_t attempts) {
  for (int32_t k = 0; k < attempts; ++k) {
    if (results[k] >= 0) {
      LogPrintf(" %dms\n", results[k]);
    } else {
      LogWrite(" --\n");
    }
  }
}

}  // namespace

bool TcpConnectCompleted(platform::SocketHandle fd) {
  int pending = 0;
  // A failed query of the socket error counts as not completed, as does any pending error; HasPeer
  // then rules out a connect that failed at once.
  if (!platform::ConnectError(fd, &pending) || pending != 0) return false;
  return platform::HasPeer(fd);
}

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size test comes first so strncasecmp never reads past the end of text, which a string_view
  // does not terminate.
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The server's name goes in the request (Host line, cookies, a proxy's own lookup); the
// connection goes to the address resolved at the start, where the probes go too.
HttpConnector ToAddress(const std::string& name, const std::string& address) {
  // Everything is captured by value, so the connector outlives the caller's strings; a host other
  // than the server's name is connected as given.
  return [name, address, inner = SocketConnector()](const std::string& host, int port,
                                                    HttpResponse* response) {
    return inner(host == name ? address : host, port, response);
  };
}

}  // namespace

// Example: "error=too many ports open\r\nmore" gives reason "too many ports open" and kind kBusy;
// "Error=disk full" gives kRefused with reason "disk full".
OpenPortAnswer ReadOpenPortAnswer(std::string_view body) {
  constexpr size_t kLongestReason = 120;
  OpenPortAnswer a;
  // Anything after the prefix is ignored, so "status=okay" is also accepted.
  if (StartsWithNoCase(body, "status=ok")) {
    a.kind = OpenPortAnswer::Kind::kOpened;
    return a;
  }
  // The kind keeps its default kRefused here and on every later path but the busy one.
  if (!StartsWithNoCase(body, "error=")) {
    a.reason = "unexpected answer";
    return a;
  }
  // Six is the length of "error=".
  std::string_view why = body.substr(6);
  // find gives npos when a character is absent, so min picks the first line end, or 120 characters
  // when the line is longer.
  why = why.substr(0, std::min({why.find('\n'), why.find('\r'), kLongestReason}));
  // Control and non-ASCII bytes become '?', so the reason holds only printable ASCII.
  for (char c : why) a.reason += (c >= 0x20 && c < 0x7F) ? c : '?';
  // A prefix match on the kept line, so words after the busy text still count as busy.
  if (StartsWithNoCase(why, "too many ports open")) a.kind = OpenPortAnswer::Kind::kBusy;
  return a;
}

OpenPortAnswer RequestOpenPort(const FirewallContext& t, int32_t port, int32_t thread_timeout_ms,
                               int protocol, uint32_t token) {
  char path[256];
  // A thread time-out of 0 is sent as 5000; any protocol other than kFirewallUdp is sent as "tcp".
  std::snprintf(path, sizeof(path),
                "/plimsek/plugin/firewall/openport?port=%d&threadtimeout=%d&prot=%s&ip=%s&tok=%u",
                port, thread_timeout_ms != 0 ? thread_timeout_ms : kOpenPortDefaultThreadTimeoutMs,
                protocol == kFirewallUdp ? "udp" : "tcp", t.server_address_text.c_str(), token);
  std::string body;
  const HttpBodyCallback keep = [&body](const char* data, int length, void*, HttpResponse*) {
    // Appending stops once the body has reached 4096 bytes; the chunk that crosses that size is
    // still kept whole.
    if (length > 0 && body.size() < 4096) body.append(data, static_cast<size_t>(length));
    return 0;
  };
  // The host name goes to the request while ToAddress turns the connection to it into one to the
  // resolved address.
  const int status =
      HttpGetExVia(ToAddress(t.test_server.host, t.server_address_text), t.test_server.host.c_str(),
                   t.test_server.port, path, keep, nullptr, true, nullptr, 0);
  // Status 0 means no HTTP answer came at all.
  if (status == 0) return {OpenPortAnswer::Kind::kRefused, "no answer from the server"};
  if (status != 200) {
    return {OpenPortAnswer::Kind::kRefused, "HTTP status " + std::to_string(status)};
  }
  return ReadOpenPortAnswer(body);
}

bool TcpProbe(const FirewallContext& t, int32_t port, const FirewallRange& r, int32_t* results) {
  uint32_t timeout = static_cast<uint32_t>(r.timeout_ms);
  if (r.timeout_ms == 0 || r.timeout_ms >= kLongTimeoutMs) timeout = kFirewallDefaultTimeoutMs;
  const int32_t attempts = r.attempts;
  // A slot stays empty, and its attempt over from the start, when SocketOpen fails.
  std::vector<EngineSocketPtr> sockets(static_cast<size_t>(attempts));
  std::vector<uint32_t> started(static_cast<size_t>(attempts), 0);
  // An attempt is over once it connected, was refused or never started.
  std::vector<bool> over(static_cast<size_t>(attempts), true);
  int32_t pending = 0;
  for (int32_t k = 0; k < attempts; ++k) {
    // Every connect is started before any waiting, so the attempts run side by side and each is
    // timed from its own start.
    EngineSocketPtr s = SocketOpen(platform::SocketKind::kTcp, 0, false);
    if (s) TcpConnectStart(t.server_address_text.c_str(), port, s.get());
    started[static_cast<size_t>(k)] = platform::TimeGetTime();
    results[k] = -1;
    if (s) {
      sockets[static_cast<size_t>(k)] = std::move(s);
      over[static_cast<size_t>(k)] = false;
      ++pending;
    }
  }
  bool open = false;
  // The wait window runs from here; the first connection moves it and shrinks it to 50 ms.
  uint32_t reference = platform::TimeGetTime();
  std::vector<platform::PollEntry> fds;
  std::vector<int32_t> which;
  while (pending > 0 && Since(reference) < timeout && !t.terminate_requested()) {
    fds.clear();
    which.clear();
    // The poll set is rebuilt each round from the attempts still pending; which maps a poll index
    // back to its attempt.
    for (int32_t k = 0; k < attempts; ++k) {
      if (over[static_cast<size_t>(k)]) continue;
      fds.push_back({sockets[static_cast<size_t>(k)]->socket, platform::kPollOut, 0});
      which.push_back(k);
    }
    // Up to 100 ms at a time, and never past the time-out.
    const int wait = static_cast<int>(std::min<uint32_t>(kTcpWaitMs, timeout - Since(reference)));
    // At least 1 ms, so a nearly spent window still waits rather than polling without a wait; a
    // poll that times out or fails just goes round to recheck the window.
    if (platform::PollSockets(fds.data(), fds.size(), std::max(wait, 1)) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const size_t k = static_cast<size_t>(which[i]);
      // Any event ends the attempt, whether the connect succeeded or was refused.
      over[k] = true;
      --pending;
      // A refused connect shows as writable too (with an error): that is no answer.
      if (!TcpConnectCompleted(fds[i].socket)) continue;
      // Example: a connect started at clock 1000 that completes at 1037 records 37.
      results[k] = static_cast<int32_t>(Since(started[k]));
      // With three attempts and the default time-out, the two still pending after the first
      // connection get 50 ms more, not the rest of the window.
      if (!open) {
        open = true;
        reference = platform::TimeGetTime();
        timeout = kAfterFirstAnswerMs;
      }
    }
  }
  LogPrintf("FirewallTest: to TCP port %d\n", port);
  // The sockets are released before the results are logged.
  sockets.clear();
  LogResults(results, attempts);
  return open;
}

bool UdpProbe(const FirewallContext& t, int32_t port, const FirewallRange& r, int32_t* results) {
  uint32_t timeout = static_cast<uint32_t>(r.timeout_ms);
  if (r.timeout_ms >= kLongTimeoutMs || r.timeout_ms == 0) timeout = kFirewallDefaultTimeoutMs;
  EngineSocketPtr s = UdpOpen(t.server_address_text.c_str(), port, 0);
  // Connected: only the server's port can answer, and an ICMP error shows on this socket.
  if (!s || platform::ConnectSocket(s->socket, s->peer) != 0) {
    // No slot is written on this path, so the caller's -1 values stand and the port counts as not
    // open.
    LogWrite("Failed to create UDP socket for SIP test\n");
    return false;
  }
  const int32_t attempts = r.attempts;
  const bool check = r.timeout_check != 0;
  std::vector<uint32_t> sent(static_cast<size_t>(attempts), 0);
  for (int32_t k = 0; k < attempts; ++k) {
    char payload[64];
    // Without the check, 4 is the length of "test"; with it, snprintf's count is used.
    int length = 4;
    if (check) {
      // Example: attempt 2, token 99 and time-out 500 send "test,2,99,500".
      length = std::snprintf(payload, sizeof(payload), "test,%d,%u,%d", k, r.token, r.timeout_ms);
    } else {
      std::snprintf(payload, sizeof(payload), "test");
    }
    (void)!platform::SendBytes(s->socket, payload, static_cast<size_t>(length), platform::kNoWait);
    sent[static_cast<size_t>(k)] = platform::TimeGetTime();
    results[k] = -1;
  }
  char buffer[kUdpAnswerBytes];
  bool open = false;
  int32_t arrived = 0;
  uint32_t reference = platform::TimeGetTime();
  // Answers are not matched to attempts: the n-th datagram to arrive is timed against the n-th
  // send.
  while (arrived < attempts && Since(reference) < timeout && !t.terminate_requested()) {
    // -1 is an error the socket reported (an ICMP port unreachable, say): no answer.
    if (SocketReceive(s.get(), 0, kUdpWaitUs, buffer, sizeof(buffer)) <= 0) continue;
    open = true;
    // With the check, the loop writes no times and keeps the full window; only results[0] may be
    // set afterwards.
    if (!check) {
      results[arrived] = static_cast<int32_t>(Since(sent[static_cast<size_t>(arrived)]));
      if (arrived == 0) {
        reference = platform::TimeGetTime();
        timeout = kAfterFirstAnswerMs;
      }
    }
    ++arrived;
  }
  LogPrintf("FirewallTest: to UDP port %d\n", port);
  if (open && check) {
    LogWrite("Performing firewall timeout check...\n");
    // The check waits the range's own time-out plus the context's grace for one more datagram.
    const uint32_t wait =
        static_cast<uint32_t>(r.timeout_ms) + static_cast<uint32_t>(t.check_grace_ms);
    const uint32_t start = platform::TimeGetTime();
    bool passed = false;
    while (!passed && Since(start) < wait && !t.terminate_requested()) {
      passed = SocketReceive(s.get(), 0, kUdpWaitUs, buffer, sizeof(buffer)) > 0;
    }
    if (passed) {
      // Timed from the first send, so this includes the whole first wait.
      results[0] = static_cast<int32_t>(Since(sent[0]));
      LogWrite("Passed\n");
    } else {
      // A port that answered but sent nothing more in time is reported as not open.
      open = false;
      LogWrite("Failed\n");
    }
  }
  LogResults(results, attempts);
  return open;
}

}  // namespace zorvi::engine
