// ICMP echo with a chosen TTL: the service a trace route is built on.
//
// An IcmpEcho is one open echo handle (a trace opens one and sends all its probes through it).
// Start sends one echo request to an IPv4 address with a TTL, a payload and a time-out, and
// calls `done` exactly once: with the reply (its status, the answering address and the
// round-trip time), or without one when nothing came in time, the send failed or the handle was
// cancelled. Redirects and source quenches that quote a probe do not answer it
// (IcmpAnswerStatus). Echo is the same call made blocking. Replies are matched to their own probe
// (by identifier and sequence, or by the original header that an error quotes), so any number of
// probes may be outstanding at once, from any threads, and none takes another's reply.
//
// On Linux the handle is a raw ICMP socket when the process may open one (root or
// CAP_NET_RAW), else an unprivileged ping socket (SOCK_DGRAM/IPPROTO_ICMP, allowed for the
// groups in net.ipv4.ping_group_range) whose TTL-exceeded and unreachable answers come through
// the error queue (IP_RECVERR). Each handle has one receiving thread.
//
// The opener is a seam: tests install a fake network (ScopedIcmpEchoOpener) so that whatever
// traces through this service runs without sockets.
//
// Ownership: OpenIcmpEcho hands out the handle; destroying it completes every outstanding probe
// without a reply and joins its thread. Thread safety: Start, Echo and Cancel from any thread;
// `done` runs on the handle's receiving thread or, for a probe that ends at once, on the
// caller's; it must not block and must not destroy the handle. Failure: OpenIcmpEcho answers
// null with the reason in words; a probe that cannot be sent ends without a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace zorvi::platform {

// Reply status of a probe.
inline constexpr int kIcmpStatusEchoReply = 0;    // the destination answered
inline constexpr int kIcmpStatusTtlExpired = 11;  // TTL expired in transit
inline constexpr int kIcmpStatusOther = 3;        // any other ICMP answer (unreachable, ...)
// Not an answer: advice about how to send, which leaves the probe waiting for its answer.
inline constexpr int kIcmpAdvice = -1;

// What an ICMP message of this type and code, about one of our probes, means for it: echo
// reply, TTL expired in transit (time exceeded, code 0), any other answer (unreachable,
// parameter problem, fragment reassembly time exceeded, ...), or kIcmpAdvice for a redirect
// (5) or a source quench (4): a router that tells the sender of a better next hop, or to slow
// down, forwards the probe all the same, so neither ends it nor says where it ended.
int IcmpAnswerStatus(uint8_t type, uint8_t code);

struct IcmpEchoResult {
  bool replied = false;  // false: no answer in time, send failure, or cancelled
  int status = kIcmpStatusOther;
  uint32_t address = 0;  // the answering address, host order
  uint32_t rtt_ms = 0;   // whole milliseconds, rounded down
  uint32_t rtt_us = 0;   // the same in microseconds
};

using IcmpEchoDone = std::function<void(const IcmpEchoResult& result)>;

enum class IcmpSocketKind { kRaw, kPing, kFake };

class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;

  // Sends one echo request; `done` follows once. ttl 1..255; timeout_ms ≥ 0.
  virtual void Start(uint32_t destination, int ttl, std::span<const uint8_t> payload,
                     int timeout_ms, IcmpEchoDone done) = 0;
  // Completes every outstanding probe without a reply; later probes end at once without one.
  virtual void Cancel() = 0;
  virtual IcmpSocketKind kind() const = 0;

  // Start, waiting for the outcome.
  IcmpEchoResult Echo(uint32_t destination, int ttl, std::span<const uint8_t> payload,
                      int timeout_ms);
};

// "raw", "ping" or "fake".
const char* IcmpSocketKindName(IcmpSocketKind kind);

// Opens a handle through the opener in force. Null, with the reason in *error (may be null),
// when no ICMP socket may be opened.
std::unique_ptr<IcmpEcho> OpenIcmpEcho(std::string* error = nullptr);

// The system's handle: a raw socket, else a ping socket.
std::unique_ptr<IcmpEcho> OpenSystemIcmpEcho(std::string* error);
// A handle of one kind (kRaw or kPing), or null with the reason.
std::unique_ptr<IcmpEcho> OpenIcmpSocket(IcmpSocketKind kind, std::string* error);

using IcmpEchoOpener = std::function<std::unique_ptr<IcmpEcho>(std::string* error)>;

// Installs an opener for its lifetime (test set-up, while nothing is opening handles).
class ScopedIcmpEchoOpener {
 public:
  explicit ScopedIcmpEchoOpener(IcmpEchoOpener opener);
  ~ScopedIcmpEchoOpener();
  ScopedIcmpEchoOpener(const ScopedIcmpEchoOpener&) = delete;
  ScopedIcmpEchoOpener& operator=(const ScopedIcmpEchoOpener&) = delete;

 private:
  IcmpEchoOpener previous_;
};

}  // namespace zorvi::platform
