// plimsek-server's own trace towards a client: rounds of one echo request per TTL, 10 ms
// apart, over the platform's ICMP echo service, until every hop up to the end of the route has
// had its probes. The window of TTLs grows while hops answer (the last answering hop + the
// null-hop count, at most max_hops) and shrinks to the hop where the destination (or an
// unreachable answer) came from.
//
// Ownership: the trace borrows the ICMP handle; Run cancels what is still outstanding and waits
// for every completion before it returns. Thread safety: Run on one thread; completions arrive
// on the handle's thread and take the trace's lock. Failure: Run answers false when `stopped`
// ended it early.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/icmp_echo.h"

namespace zorvi::testserver {

struct TracePlan {
  uint32_t destination = 0;  // host order
  int probes_per_hop = 4;
  int probe_wait_ms = 2000;  // how long each probe waits for its answer
  int null_hops = 4;
  int max_hops = 30;
  int spacing_ms = 10;
  int report_every_ms = 500;
};

struct TracedHop {
  int ttl = 0;
  uint32_t address = 0;  // host order; 0 while nothing answered
  int sent = 0;
  int answered = 0;
  uint64_t sum_us = 0;
  uint32_t min_us = 0;
  uint32_t max_us = 0;
};

struct TraceSnapshot {
  std::vector<TracedHop> hops;  // 1 .. the end of the route as known so far
  bool reached = false;         // the destination answered
  bool finished = false;
  int percent = 0;
};

class IcmpTrace {
 public:
  IcmpTrace(platform::IcmpEcho& icmp, TracePlan plan);

  bool Run(const std::function<bool()>& stopped,
           const std::function<void(const TraceSnapshot&)>& report);

 private:
  void OnResult(int ttl, const platform::IcmpEchoResult& r);
  TraceSnapshot Snapshot(bool finished) REQUIRES(mutex_);
  int Limit() const REQUIRES(mutex_);

  platform::IcmpEcho& icmp_;
  const TracePlan plan_;
  Mutex mutex_;  // guards everything below
  CondVar changed_;
  std::vector<TracedHop> hops_ GUARDED_BY(mutex_);
  int window_ GUARDED_BY(mutex_) = 1;
  int end_ttl_ GUARDED_BY(mutex_) = 0;  // where the destination or an unreachable answered
  bool reached_ GUARDED_BY(mutex_) = false;
  int last_answered_ GUARDED_BY(mutex_) = 0;
  int outstanding_ GUARDED_BY(mutex_) = 0;
};

// "route=" + destination,entered name,from,0 and one field per hop
// (ttl;address;avg;min;max;0;loss %;name;nwho;geo), with the gap (999) and destination (1000)
// records after a finished trace that did not arrive; then "\n". Times are whole ms, rounded up
// (an answered hop never reads 0 ms).
std::string RouteLine(const TraceSnapshot& snapshot, uint32_t destination,
                      const std::string& entered_name, uint32_t from);

}  // namespace zorvi::testserver
