// Which packets of a VoIP stream an impairment drops, delays or swaps, and the upstream arrival
// times it makes (see VoipImpairment in testserver/common/voip_settings.h).
//
// Dropped(i): i + 1 is a multiple of drop_every, or packet i falls in the seeded share (the
// same seed and index always give the same answer, so a test can count the losses in advance:
// SeededShareChooses). DelayMs(i): pattern[i % size]. SwapsWithNext(i): i is the first of a
// swapped pair.
//
// Thread safety: const after construction. Failure: none.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "testserver/common/voip_settings.h"

namespace zorvi::testserver::voip {

// True when the seeded choice takes packet index into a share of the packets.
bool SeededShareChooses(uint64_t seed, uint32_t index, double share);

class ImpairmentPlan {
 public:
  explicit ImpairmentPlan(const VoipImpairment& impairment);
  bool Dropped(uint32_t index) const;
  uint32_t DelayMs(uint32_t index) const;
  bool SwapsWithNext(uint32_t index) const { return swaps_.count(index) != 0; }

 private:
  VoipImpairment impairment_;
  std::set<uint32_t> swaps_;
};

// The arrival times an upload session reports, in whole ms: -1 for a packet that did not arrive
// (or that the plan drops), else its arrival. arrivals_us holds each packet's arrival (steady
// clock, µs) or -1; ref_us is the session's start; slot_us(k) = k × 1e6 / pps is when the agent
// sends packet k after its own start. The millisecond grid starts where the sender's does: at
// the earliest arrival less its slot, so that a packet sent on time lands in the same whole ms
// the agent writes down for it, and one sent late is late by the same amount on both sides. The
// plan's delays and swaps are added on top.
std::vector<int32_t> UpstreamTimes(const std::vector<int64_t>& arrivals_us, int64_t ref_us,
                                   uint32_t packets_per_second, const ImpairmentPlan& plan);

// How far the arrivals of an upload session lie behind the sender's grid (the same grid as
// UpstreamTimes): 0 for the packet that kept its slot best. For the log and the benchmark.
struct ArrivalSpread {
  uint64_t packets = 0;
  double mean_us = 0;
  int64_t p99_us = 0;
  int64_t max_us = 0;
};
ArrivalSpread MeasureArrivalSpread(const std::vector<int64_t>& arrivals_us,
                                   uint32_t packets_per_second);

}  // namespace zorvi::testserver::voip
