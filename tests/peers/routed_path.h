// A routed path between two network namespaces, built by a test and removed by it:
//
//   client <prefix>c        router <prefix>r (forwarding)        server <prefix>s
//   c0 10.77.1.2/24 ─── rc 10.77.1.1/24     rs 10.88.1.1/24 ─── s0 10.88.1.2/24
//   default via 10.77.1.1                                     default via 10.88.1.1
//
// Rate limits are tbf qdiscs on the router's egress: "rc" carries data towards the client,
// "rs" towards the server. Shaping the middle hop rather than a sender's own interface keeps
// the sender's socket from being back-pressured by its own qdisc, which would hide the queue.
//
// Clean-up: Remove() (and the destructor) kill every process left in the namespaces and delete
// them. A guardian process, detached from the test's process tree, does the same when the test
// process ends in any other way (a crash, a time-out kill), so no namespace outlives the test.
//
// Thread safety: one thread uses an object; the probes may be called from any.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/link_log.h"
#include "tests/peers/link_rules.h"

namespace zorvi::peers {

class BackgroundProcess;

inline constexpr char kClientAddress[] = "10.77.1.2";
inline constexpr char kServerAddress[] = "10.88.1.2";
// What lies toward the client (Toward, link_rules.h): the client's side of the router.
inline constexpr char kClientNetwork[] = "10.77.1.0/24";

struct TbfShape {
  int64_t rate_bits_per_second = 0;
  int64_t burst_bytes = 0;
  int64_t limit_bytes = 0;
};

// Empty when this machine lets a test build such a path and shape it with tbf; otherwise the
// reason, for a skip message. probe_name is a namespace name of the caller's own (it is removed).
std::string PathUnavailableReason(const std::string& probe_name);

// Deletes namespaces named "<stem><pid>-…" whose process no longer runs: what is left when a
// test and its guardian were both killed before either could clean up.
void RemoveStaleNamespaces(const std::string& stem);

// Kills what still runs inside a namespace, then deletes it; quiet when it is already gone.
void DeleteNamespace(const std::string& ns);

// Starts the guardian process that removes these namespaces when the test process ends in any
// way; answers the pipe descriptor whose closing (Remove, or the process's end) sets it off, or
// -1 with *error.
int StartNamespaceGuardian(const std::vector<std::string>& namespaces, std::string* error);

class RoutedPath {
 public:
  // prefix must be unique on the machine; "<stem><pid>-" works with RemoveStaleNamespaces.
  explicit RoutedPath(std::string prefix);
  ~RoutedPath();
  RoutedPath(const RoutedPath&) = delete;
  RoutedPath& operator=(const RoutedPath&) = delete;

  bool Build(std::string* error);
  // Replaces the router's qdisc on the side's device.
  bool Shape(Toward side, const TbfShape& shape, std::string* error);
  // Back to the device's default qdisc.
  void Unshape(Toward side);
  // "tc -s qdisc show" of the side's device (sent, dropped, overlimits), for diagnosis.
  std::string QdiscStatistics(Toward side) const;
  void Remove();

  // Latency: the kernel here has no netem, so a userspace relay (relay_program, the peer tests'
  // zorvi-delay-relay) on a TUN device "dly0" in the router namespace holds every packet the
  // router forwards, in either direction, for half the round trip. Policy routing sends what
  // arrives on "rc" or "rs" into the device; the relay writes it back after the delay, with the
  // TTL raised by one so that it is no extra hop, and the router forwards it on (through the
  // tbf of Shape, which comes after the delay). A second call replaces the delay.
  bool AddDelay(const std::string& relay_program, int round_trip_ms, std::string* error);
  // Impairments: the same relay, with rules (link_rules.h) that lose, delay, jitter and swap
  // the packets they take — by direction, protocol, port and payload, so that the control
  // traffic of a test stays clean — and log the fate of each of them (link_log.h). What no rule
  // takes is held for base_delay_us (0: passed on at once). Replaces a delay or earlier rules;
  // the relay's packet numbers and log start afresh.
  bool Impair(const std::string& relay_program, const std::vector<LinkRule>& rules,
              std::string* error, int64_t base_delay_us = 0);
  // Stops the relay and removes its routing: the router forwards directly again. The log stays
  // (until Remove), whole: the relay records what it still held as "held".
  void RemoveDelay();
  // The relay's own words (its "ready" line, and its counts once stopped), for diagnosis.
  std::string DelayRelayOutput() const;
  // The relay's packet log so far: whole for every packet that has left, while it runs (it
  // writes whenever it waits); whole for every packet after RemoveDelay.
  bool ReadLinkLog(std::vector<LinkRecord>* records, std::string* error) const;
  const std::string& link_log_path() const { return relay_log_; }

  const std::string& client_ns() const { return client_; }
  const std::string& router_ns() const { return router_; }
  const std::string& server_ns() const { return server_; }

 private:
  bool StartGuardian(std::string* error);
  bool StartRelay(const std::vector<std::string>& extra_arguments, int64_t delay_us,
                  std::string* error);

  std::string client_;
  std::string router_;
  std::string server_;
  bool created_ = false;
  int guardian_fd_ = -1;
  std::unique_ptr<BackgroundProcess> relay_;  // the delay relay while there is one
  std::string relay_output_;
  std::string relay_log_;
};

// True once a TCP listener on port exists in namespace ns (checked without connecting, so that
// servers which log every connection are not disturbed), within timeout_ms.
bool WaitForListener(const std::string& ns, int port, int timeout_ms);

}  // namespace zorvi::peers
