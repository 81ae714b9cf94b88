/*
 * Derives a route trace's per-hop and overall figures from its probe records, trims the trace at
 * an unreachable local hop, marks gap and destination records, decides how many records the report
 * lists and writes the engine log summary. ComputeStatistics resets the trace-wide figures and
 * walks the hops in order. Server hops go to ComputeServerHop, which keeps the figures they
 * arrived with, and local hops go to ComputeLocalHop, which derives them from probe round trips.
 * The trace runs EndAtUnreachable, then ComputeStatistics, then AppendGapRecords only without a
 * reached destination, because AppendGapRecords relies on the hop_count that ComputeStatistics
 * leaves.
 */
#include "engine/route/route_hops.h"

#include <algorithm>
#include <climits>

#include "engine/address.h"
#include "engine/report/report_text.h"

namespace zorvi::engine {
namespace {

// A server hop comes with its avg, min, max and loss already set, and a negative average marks one
// that never answered. An answering one only raises max_ms and, at the destination, sets the
// reached flag, end time and end loss.
void ComputeServerHop(RouteHop* hop, RouteTrace* trace) {
  if (hop->avg < 0) {
    hop->flags |= kHopFinished;
    if (hop->destination()) trace->end_loss = 1000;
    return;
  }
  trace->max_ms = std::max(trace->max_ms, hop->max);
  if (hop->destination()) {
    trace->flags |= kTraceDestinationReached;
    trace->end_ms = hop->avg;
    trace->end_loss = hop->loss;
  }
}

// position is the 1-based walk index and becomes hop_count whenever any probe replied, so after
// the walk hop_count is the last answering hop reached. The hop's address ends as the reply
// address of its last replied probe.
void ComputeLocalHop(int32_t position, RouteHop* hop, RouteTrace* trace) {
  int32_t answered = 0;
  int64_t sum = 0;
  int32_t lowest = INT32_MAX;
  int32_t highest = -1;
  for (const RouteProbe& p : hop->probes) {
    if (!p.replied()) continue;
    const int32_t rtt = static_cast<int32_t>(p.receive_time - p.send_time);
    lowest = std::min(lowest, rtt);
    highest = std::max(highest, rtt);
    trace->max_ms = std::max(trace->max_ms, rtt);
    sum += rtt;
    ++answered;
    hop->address = p.reply_address;
  }
  if (answered > 0) {
    trace->hop_count = position;
    hop->max = highest;
    // Rounds half up: for rtts 10, 5 and 3 the sum is 18, so (18 + 1) / 3 = 6.
    hop->avg = static_cast<int32_t>((sum + answered / 2) / answered);
    hop->min = lowest;
    if (hop->destination()) trace->end_ms = hop->avg;
  } else {
    // A silent hop gets -1 for all three times and leaves hop_count untouched.
    hop->avg = hop->min = hop->max = -1;
  }
  // Only probes whose echo has ended can be lost; a hop with none of those has lost nothing.
  int32_t waiting = 0;
  for (const RouteProbe& p : hop->probes) {
    if (p.in_flight) ++waiting;
  }
  // Probes still in flight are left out of the base. With 7 sent, 5 in flight and 1 received,
  // ended is 2 and loss is ((2 - 1) * 1000 + 1) / 2 = 500.
  const int64_t ended = std::max(hop->sent - waiting, 0);
  // No ended probes, or at least as many answers as ended probes, gives 0 rather than a negative
  // loss.
  if (ended <= 0 || hop->received >= ended) {
    hop->loss = 0;
  } else {
    // Per mille, rounded half up: 7 sent and 6 received give (1000 + 3) / 7 = 143.
    hop->loss = static_cast<int32_t>(((ended - hop->received) * 1000 + ended / 2) / ended);
  }
}

}  // namespace

// Probe ids run number × pings + index, so hop 3 with 4 pings gets 12 to 15. A negative ping count
// gives no probes.
RouteHop MakeHop(int32_t number, int32_t pings_per_hop) {
  RouteHop hop;
  hop.number = number;
  hop.probes.resize(static_cast<size_t>(std::max(pings_per_hop, 0)));
  for (size_t i = 0; i < hop.probes.size(); ++i) {
    hop.probes[i].id = number * pings_per_hop + static_cast<int32_t>(i);
  }
  return hop;
}

// Every figure is reset before the walk, so a pass taken while probes were out leaves no stale
// maximum.
void ComputeStatistics(RouteTrace* trace) {
  trace->end_ms = -1;
  trace->max_ms = -1;
  trace->end_loss = 0;
  trace->max_loss = 0;
  int32_t position = 0;
  for (RouteHop& hop : trace->hops) {
    ++position;
    if (hop.from_server) {
      ComputeServerHop(&hop, trace);
    } else {
      ComputeLocalHop(position, &hop, trace);
    }
    trace->max_loss = std::max(trace->max_loss, hop.loss);
    if (hop.destination()) {
      trace->end_loss = hop.loss;
      break;
    }
    // The unreachable hop's own figures still count before the walk stops.
    if (hop.unreachable()) break;
  }
}

// Only a local unreachable hop ends the route. Record i is hop i + 1, so the records after it are
// dropped and the three counters are capped at i + 1.
void EndAtUnreachable(RouteTrace* trace) {
  for (size_t i = 0; i < trace->hops.size(); ++i) {
    if (!trace->hops[i].unreachable() || trace->hops[i].from_server) continue;
    const int32_t end = static_cast<int32_t>(i) + 1;
    trace->hops.resize(i + 1);
    trace->hop_count = std::min(trace->hop_count, end);
    trace->highest_hop = std::min(trace->highest_hop, end);
    trace->last_answering = std::min(trace->last_answering, end);
    return;
  }
}

// The spacing is 1500 / (pings − 1), in integer ms, capped at half the node time-out. For example,
// 7 pings give 250, 8 give 214, and 7 with a 400 ms time-out give 200.
uint32_t HopProbeSpacingMs(int32_t pings_per_hop, uint32_t node_timeout_ms) {
  constexpr int32_t kRouterBurst = 6;
  constexpr uint32_t kHopSpreadMs = 1500;
  if (pings_per_hop <= kRouterBurst) return 0;
  return std::min(kHopSpreadMs / static_cast<uint32_t>(pings_per_hop - 1), node_timeout_ms / 2);
}

// hop_count is the last answering hop, so hops[hop_count] is the record after it. With hop_count 2
// and five records, hops[2] becomes 999, hops[3] becomes 1000 with the trace's destination
// address, and hop_count becomes 4.
void AppendGapRecords(RouteTrace* trace) {
  const size_t at = static_cast<size_t>(std::max(trace->hop_count, 0));
  if (at >= trace->hops.size()) return;
  trace->hops[at].number = kGapHopNumber;
  ++trace->hop_count;
  if (at + 1 >= trace->hops.size()) return;
  trace->hops[at + 1].address = trace->destination;
  trace->hops[at + 1].number = kDestinationHopNumber;
  ++trace->hop_count;
}

size_t ReportedHopCount(const RouteTrace& trace) {
  size_t count = 0;
  for (const RouteHop& hop : trace.hops) {
    // Once the destination is reached, the list stops at hop_count. Otherwise it runs through the
    // first 1000 record, or through all records.
    if (trace.destination_reached() && count >= static_cast<size_t>(std::max(trace.hop_count, 0))) {
      break;
    }
    ++count;
    if (hop.number == kDestinationHopNumber) break;
  }
  return count;
}

std::string HopAddressText(uint32_t address) {
  return address != 0 ? IpToText(address) : std::string("?");
}

std::string TraceSummary(const RouteTrace& trace, const std::string& target, uint32_t elapsed_ms) {
  std::string text;
  AppendFormat(&text, "TraceRoute to %s : ElapsedTime = %ums\n", target.c_str(), elapsed_ms);
  AppendFormat(&text, "Hops = %d\n", trace.hop_count);
  AppendFormat(&text, "EndMs = %d\n", trace.end_ms);
  AppendFormat(&text, "MaxMs = %d\n", trace.max_ms);
  // Per mille is printed as a percent with one decimal, so 333 becomes "33.3%".
  AppendFormat(&text, "EndLoss = %d.%d%%\n", trace.end_loss / 10, trace.end_loss % 10);
  AppendFormat(&text, "MaxLoss = %d.%d%%\n\n", trace.max_loss / 10, trace.max_loss % 10);
  for (const RouteHop& hop : trace.hops) {
    const std::string address = HopAddressText(hop.address);
    // Server hops print their max and min, while local hops print sent and received and then each
    // probe's rtt, or "-" for one that did not reply.
    if (hop.from_server) {
      AppendFormat(&text, "%02d: %s max hop time:%d min hop time:%d ", hop.number, address.c_str(),
                   hop.max, hop.min);
    } else {
      AppendFormat(&text, "%02d: %s sent:%d received:%d ", hop.number, address.c_str(), hop.sent,
                   hop.received);
      for (const RouteProbe& p : hop.probes) {
        if (p.replied()) {
          AppendFormat(&text, "%dms ", static_cast<int32_t>(p.receive_time - p.send_time));
        } else {
          text += "- ";
        }
      }
    }
    text += "\n";
    // Records beyond the destination hop are not printed.
    if (hop.destination()) break;
  }
  return text;
}

}  // namespace zorvi::engine
