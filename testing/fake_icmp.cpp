/*
 * Simulates ICMP echo probes without sockets: handles from Opener turn each Start into a timed
 * event kept in one multimap ordered by due time, and a single scheduler thread fires each event's
 * callback when it falls due. Submit picks the answering hop from the probe's TTL, applies
 * silence, drop patterns, rate limiting and delays, and updates the counters the accessors read.
 * Cancelling a handle removes its queued events and completes them with empty results. On
 * destruction the thread drains every remaining event with an empty result before it is joined, so
 * queued callbacks are not lost.
 */
#include "testing/fake_icmp.h"

#include <utility>

namespace zorvi::testing {

class FakeIcmpNetwork::Handle final : public platform::IcmpEcho {
 public:
  Handle(FakeIcmpNetwork* network, int id) : network_(network), id_(id) {}
  // Destroying a handle cancels it, completing its still-queued probes with empty results.
  ~Handle() override { Cancel(); }
  void Start(uint32_t destination, int ttl, std::span<const uint8_t> /*payload*/, int timeout_ms,
             platform::IcmpEchoDone done) override {
    // A cancelled handle answers at once with an empty result instead of queueing a probe.
    if (cancelled_.load()) {
      done(platform::IcmpEchoResult{});
      return;
    }
    network_->Submit(id_, destination, ttl, timeout_ms, std::move(done));
  }
  void Cancel() override {
    cancelled_.store(true);
    network_->CancelHandle(id_);
  }
  platform::IcmpSocketKind kind() const override { return platform::IcmpSocketKind::kFake; }

 private:
  FakeIcmpNetwork* network_;
  const int id_;
  std::atomic<bool> cancelled_{false};
};

// thread_ is declared last, so the mutex, queue and counters that Run uses are constructed before
// it starts.
FakeIcmpNetwork::FakeIcmpNetwork() : thread_([this] { Run(); }) {}

FakeIcmpNetwork::~FakeIcmpNetwork() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    changed_.NotifyAll();
  }
  // Run returns only after firing every remaining event, so the join also waits for those
  // callbacks.
  thread_.join();
}

void FakeIcmpNetwork::SetPath(std::vector<FakeHop> routers, FakeHop destination) {
  MutexLock lock(&mutex_);
  routers_ = std::move(routers);
  destination_ = destination;
}

void FakeIcmpNetwork::SetOpenFails(bool fails) {
  MutexLock lock(&mutex_);
  open_fails_ = fails;
}

platform::IcmpEchoOpener FakeIcmpNetwork::Opener() {
  return [this](std::string* error) -> std::unique_ptr<platform::IcmpEcho> {
    MutexLock lock(&mutex_);
    if (open_fails_) {
      if (error != nullptr) *error = "fake: no ICMP socket may be opened";
      return nullptr;
    }
    // Ids start at 1 and double as the count of handles opened; the handle keeps a raw pointer
    // back to this network.
    return std::make_unique<Handle>(this, ++handles_);
  };
}

bool FakeIcmpNetwork::RateLimitAllows(uint32_t router, Clock::time_point now) {
  // Linux's per-destination limit of ICMP errors: tokens in milliseconds, one answer costs a
  // second of them, at most six seconds are saved up (a burst of 6), a new router starts full.
  constexpr int64_t kCostMs = 1000;
  constexpr int64_t kMostMs = 6 * kCostMs;
  // A new router gets a full bucket; a known one is refilled by the milliseconds since its last
  // use, capped at 6000. Example: six quick errors empty it, and one second later exactly one more
  // is allowed.
  auto [it, fresh] = buckets_.try_emplace(router, Bucket{kMostMs, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens_ms = std::min(
        kMostMs,
        b.tokens_ms + std::chrono::duration_cast<std::chrono::milliseconds>(now - b.last).count());
    b.last = now;
  }
  if (b.tokens_ms < kCostMs) return false;
  b.tokens_ms -= kCostMs;
  return true;
}

void FakeIcmpNetwork::Submit(int handle, uint32_t /*destination*/, int ttl, int timeout_ms,
                             platform::IcmpEchoDone done) {
  MutexLock lock(&mutex_);
  // count is this probe's 1-based number at its TTL across all handles, and it drives drop_every
  // and delays_ms.
  const int count = ++probes_by_ttl_[ttl];
  const bool to_destination = ttl > static_cast<int>(routers_.size());
  // TTL 1 maps to routers[0]; any TTL beyond the router count reaches the destination, so with two
  // routers TTL 3 and TTL 9 both do.
  const FakeHop& hop = to_destination ? destination_ : routers_[static_cast<size_t>(ttl) - 1];
  const int status = hop.status >= 0  ? hop.status
                     : to_destination ? platform::kIcmpStatusEchoReply
                                      : platform::kIcmpStatusTtlExpired;
  const Clock::time_point now = Clock::now();
  // With drop_every 3, the 3rd, 6th, 9th and later multiples of 3 at that TTL go unanswered.
  bool dropped = hop.silent || (hop.drop_every > 0 && count % hop.drop_every == 0);
  // Only answers other than echo replies spend tokens, and only when the probe was not already
  // silent or dropped.
  if (!dropped && hop.rate_limited && status != platform::kIcmpStatusEchoReply) {
    dropped = !RateLimitAllows(hop.address, now);
    if (dropped) ++rate_limited_;
  }
  // With delays_ms {30, 10}, probe 1 waits 30 ms and probe 2 waits 10 ms, so the second answer
  // overtakes the first.
  const int delay_ms = hop.delays_ms.empty()
                           ? hop.delay_ms
                           : hop.delays_ms[static_cast<size_t>(count - 1) % hop.delays_ms.size()];
  Event event;
  event.handle = handle;
  event.done = std::move(done);
  Clock::time_point at = now;
  if (dropped) {
    // A dropped probe completes at its time-out with the default empty result.
    at += std::chrono::milliseconds(timeout_ms);
  } else {
    at += std::chrono::milliseconds(delay_ms);
    event.result.replied = true;
    event.result.address = hop.address;
    event.result.status = status;
    event.result.rtt_ms = static_cast<uint32_t>(delay_ms);
    event.result.rtt_us = static_cast<uint32_t>(delay_ms) * 1000;
    // An answer slower than the probe's time-out is no answer.
    if (delay_ms > timeout_ms) {
      event.result = platform::IcmpEchoResult{};
      at = now + std::chrono::milliseconds(timeout_ms);
    }
  }
  // The multimap keeps events sorted by due time, and events with equal times stay in insertion
  // order.
  events_.emplace(at, std::move(event));
  // Records the peak queue size, checked after each submission.
  max_outstanding_ = std::max(max_outstanding_, static_cast<int>(events_.size()));
  changed_.NotifyAll();
}

void FakeIcmpNetwork::CancelHandle(int handle) {
  std::vector<platform::IcmpEchoDone> ended;
  {
    MutexLock lock(&mutex_);
    for (auto it = events_.begin(); it != events_.end();) {
      if (it->second.handle == handle) {
        ended.push_back(std::move(it->second.done));
        it = events_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Callbacks run after the lock is released, so one that calls back into the network does not
  // block on mutex_.
  for (auto& done : ended) done(platform::IcmpEchoResult{});
}

void FakeIcmpNetwork::Run() {
  MutexLock lock(&mutex_);
  // Runs until stop is requested and the queue is empty; while stopping, events fire at once
  // whatever their due time.
  while (!stopping_ || !events_.empty()) {
    if (events_.empty()) {
      changed_.Wait(&mutex_);
      continue;
    }
    const auto first = events_.begin();
    if (!stopping_ && first->first > Clock::now()) {
      // Sleeps until the earliest due time or until a change is notified, such as a new event or a
      // stop request, then re-checks.
      changed_.WaitFor(&mutex_, first->first - Clock::now());
      continue;
    }
    Event event = std::move(first->second);
    events_.erase(first);
    // During shutdown results are emptied, so no answer is delivered after stop.
    if (stopping_) event.result = platform::IcmpEchoResult{};
    // The mutex is released around the callback so that it can start new probes or read counters.
    mutex_.Unlock();
    event.done(event.result);
    mutex_.Lock();
  }
}

int FakeIcmpNetwork::ProbesTo(int ttl) const {
  MutexLock lock(&mutex_);
  auto it = probes_by_ttl_.find(ttl);
  return it == probes_by_ttl_.end() ? 0 : it->second;
}

int FakeIcmpNetwork::TotalProbes() const {
  MutexLock lock(&mutex_);
  int total = 0;
  for (const auto& [ttl, n] : probes_by_ttl_) total += n;
  return total;
}

int FakeIcmpNetwork::HandlesOpened() const {
  MutexLock lock(&mutex_);
  return handles_;
}

int FakeIcmpNetwork::Outstanding() const {
  MutexLock lock(&mutex_);
  return static_cast<int>(events_.size());
}

int FakeIcmpNetwork::RateLimited() const {
  MutexLock lock(&mutex_);
  return rate_limited_;
}

int FakeIcmpNetwork::MaxOutstanding() const {
  MutexLock lock(&mutex_);
  return max_outstanding_;
}

}  // namespace zorvi::testing
