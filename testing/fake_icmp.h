// A fake network behind the ICMP echo service: routers that answer given TTLs, a destination,
// silent hops, answers dropped in a known pattern, delays and unreachable answers, all without
// sockets. Install it with
//
//   testing::FakeIcmpNetwork net;
//   net.SetPath({{Ip(10,0,0,1)}, {Ip(10,0,0,2)}}, {target});
//   platform::ScopedIcmpEchoOpener use(net.Opener());
//
// and whatever traces through platform::OpenIcmpEcho in this process probes the fake.
//
// A probe with TTL t is answered by routers[t - 1] (TTL expired, or its own status), and by
// the destination (echo reply) when t is beyond the routers. A silent hop, or a dropped probe,
// gets no answer: its probe ends without one at its time-out. Answers come after the hop's
// delay, from one scheduling thread of the network. A rate-limited router drops the answers its
// limit does not allow (counted by RateLimited()).
//
// Thread safety: every member may be called from any thread; the network must outlive the
// handles it opened. Failure: none; SetOpenFails(true) makes opening fail as it would without
// the rights for an ICMP socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/icmp_echo.h"

namespace zorvi::testing {

struct FakeHop {
  uint32_t address = 0;  // host order
  bool silent = false;
  int drop_every = 0;  // every n-th probe to this hop stays unanswered; 0: none
  int delay_ms = 0;
  int status = -1;  // -1: TTL expired for routers, echo reply for the destination
  // The n-th probe's answer comes after delays_ms[(n - 1) % size] instead of delay_ms: answers
  // that overtake each other.
  std::vector<int> delays_ms{};
  // Answers other than echo replies pass the limit a Linux router puts on the ICMP errors it
  // sends to one destination by default: a burst of 6, then one a second (per address).
  bool rate_limited = false;
};

// Host-order address from its four bytes.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

class FakeIcmpNetwork {
 public:
  FakeIcmpNetwork();
  ~FakeIcmpNetwork();
  FakeIcmpNetwork(const FakeIcmpNetwork&) = delete;
  FakeIcmpNetwork& operator=(const FakeIcmpNetwork&) = delete;

  void SetPath(std::vector<FakeHop> routers, FakeHop destination);
  void SetOpenFails(bool fails);
  platform::IcmpEchoOpener Opener();

  // What was probed.
  int ProbesTo(int ttl) const;
  int TotalProbes() const;
  int HandlesOpened() const;
  int Outstanding() const;
  int MaxOutstanding() const;
  // Answers a rate-limited router dropped.
  int RateLimited() const;

 private:
  class Handle;
  struct Event {
    int handle = 0;
    platform::IcmpEchoDone done;
    platform::IcmpEchoResult result;
  };
  using Clock = std::chrono::steady_clock;

  struct Bucket {
    int64_t tokens_ms = 0;
    Clock::time_point last;
  };

  void Submit(int handle, uint32_t destination, int ttl, int timeout_ms,
              platform::IcmpEchoDone done);
  bool RateLimitAllows(uint32_t router, Clock::time_point now) REQUIRES(mutex_);
  void CancelHandle(int handle);
  void Run();

  mutable Mutex mutex_;
  CondVar changed_;
  std::vector<FakeHop> routers_ GUARDED_BY(mutex_);
  FakeHop destination_ GUARDED_BY(mutex_);
  bool open_fails_ GUARDED_BY(mutex_) = false;
  std::map<int, int> probes_by_ttl_ GUARDED_BY(mutex_);
  std::multimap<Clock::time_point, Event> events_ GUARDED_BY(mutex_);
  int handles_ GUARDED_BY(mutex_) = 0;
  int max_outstanding_ GUARDED_BY(mutex_) = 0;
  std::map<uint32_t, Bucket> buckets_ GUARDED_BY(mutex_);
  int rate_limited_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace zorvi::testing
