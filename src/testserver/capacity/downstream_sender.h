// One downstream stream of the capacity service: DownstreamData packets 0 .. n−1 of the asked
// size to the client, packet k due k / rate seconds after the stream began. Due times are
// counted from the start, so a late packet (a busy machine) does not push the ones after it:
// what is due goes out at once, and the stream keeps its rate over its length. One datagram is
// built once and only its sequence number changes.
//
// Ownership: the sender owns its thread; the endpoint it sends through must outlive it.
// Thread safety: Start/Stop/Join from the service's threads under its lock; done() from any.
// Failure: a datagram the kernel does not take (its buffer is full) is tried again for up to
// 100 ms; one that still fails is counted as not sent.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "testserver/capacity/capacity_messages.h"
#include "testserver/common/udp_endpoint.h"

namespace zorvi::testserver {

struct DownstreamOutcome {
  uint64_t sent = 0;
  uint64_t failed = 0;
  uint64_t bytes = 0;
  int64_t duration_ms = 0;
  bool stopped = false;
};

class DownstreamSender {
 public:
  using Finished = std::function<void(const DownstreamOutcome&)>;

  DownstreamSender() = default;
  ~DownstreamSender() { Stop(); }
  DownstreamSender(const DownstreamSender&) = delete;
  DownstreamSender& operator=(const DownstreamSender&) = delete;

  // Starts sending on a thread of its own; finished runs on that thread at the end.
  void Start(const UdpEndpoint* endpoint, const sockaddr_in& to, uint64_t session,
             const BeginStream& begin, Finished finished);
  // Ends the stream early and joins the thread.
  void Stop();
  bool done() const { return done_.load(); }

 private:
  void Run(const UdpEndpoint* endpoint, sockaddr_in to, uint64_t session, BeginStream begin,
           const Finished& finished);

  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace zorvi::testserver
