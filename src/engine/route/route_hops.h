// The route test's results as plain values: the hop records with their probes, and what the
// trace found overall (hops, destination, end and maximum times and losses). The statistics,
// the gap and destination records after a trace that did not arrive, the report's hop walk and
// the summary lines of the engine log are computed here, from these values alone, so that they
// can be checked on fixtures.
//
// Thread safety: plain values; the test context guards its RouteTrace with its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvi::engine {

// Probe status: -1 pending, 0 echo reply, 11 TTL expired in transit, 3 any other answer.
inline constexpr int32_t kProbePending = -1;

struct RouteProbe {
  uint32_t reply_address = 0;  // host order
  uint32_t send_time = 0;      // ms clock
  uint32_t receive_time = 0;   // send time + the reply's round-trip time
  int32_t id = 0;              // hop number × pings per hop + index
  int32_t status = kProbePending;
  // Sent, and its echo has not ended yet (neither answered nor given up on): not yet lost.
  bool in_flight = false;

  bool replied() const { return status != kProbePending; }
};

// Hop flags.
inline constexpr uint32_t kHopFinished = 1;     // finished (timed out)
inline constexpr uint32_t kHopUnreachable = 4;  // an answer other than echo reply or TTL expired
inline constexpr uint32_t kHopDestination = 8;

// Hop numbers of the records appended after a trace that did not reach its destination.
inline constexpr int32_t kGapHopNumber = 999;
inline constexpr int32_t kDestinationHopNumber = 1000;

struct RouteHop {
  std::vector<RouteProbe> probes;  // one per ping of this hop
  int32_t sent = 0;
  int32_t received = 0;
  int32_t number = 0;  // the TTL; 999 gap, 1000 destination after a gap
  uint32_t last_send = 0;
  uint32_t flags = 0;
  bool from_server = false;
  int32_t avg = -1;
  int32_t min = -1;
  int32_t max = -1;
  int32_t loss = 0;      // per mille
  uint32_t address = 0;  // host order
  std::string name;
  std::string nwho;
  std::string geo;

  bool finished() const { return (flags & kHopFinished) != 0; }
  bool unreachable() const { return (flags & kHopUnreachable) != 0; }
  bool destination() const { return (flags & kHopDestination) != 0; }
};

// Trace flags.
inline constexpr uint32_t kTraceEnded = 1;  // destination, unreachable, or server data complete
inline constexpr uint32_t kTraceLogEcho = 2;
inline constexpr uint32_t kTraceDestinationReached = 4;

struct RouteTrace {
  uint32_t flags = 0;
  int32_t pings_per_hop = 4;
  std::vector<RouteHop> hops;  // in hop order; hop a is hops[a - 1]
  int32_t hop_count = 0;       // the last hop that answered (then raised by gap records)
  int32_t highest_hop = 0;
  int32_t last_answering = 0;
  int32_t server_hop_counter = 0;
  uint32_t destination = 0;  // host order
  uint32_t from = 0;         // host order
  std::string destination_text;
  std::string from_text;
  std::string entered_name;
  int32_t dns_time = 0;
  int32_t end_ms = -1;
  int32_t max_ms = -1;
  int32_t end_loss = 0;  // per mille
  int32_t max_loss = 0;  // per mille

  bool destination_reached() const { return (flags & kTraceDestinationReached) != 0; }
};

// A new hop record with its probes pending.
RouteHop MakeHop(int32_t number, int32_t pings_per_hop);

// Recomputes every hop's figures and the trace's hops, end and maximum values from scratch,
// walking the hops in order and stopping at the destination hop or the first unreachable one.
// A probe still in flight is neither answered nor lost: a hop's loss is over the probes whose
// echo has ended, so that a pass during the trace does not show a waiting probe as a lost one
// (and the largest loss is not left at a value that only a moment of the trace had).
void ComputeStatistics(RouteTrace* trace);

// After an unreachable answer at hop k the route ends there: the records after k go, and the
// hop count, highest and last answering hop are at most k. Nothing changes without one.
void EndAtUnreachable(RouteTrace* trace);

// How far apart the probes to one hop go out at the least. Routers limit the ICMP errors they
// send (Linux by default: a burst of 6 to one destination, then one a second), so a hop with
// more probes than that burst gets them spread over one and a half seconds: such a router then
// answers all 7 of the page's default (with half a second to spare) and as many as it can of
// more, and a trace takes little more than a second longer. A hop
// with at most 6 probes needs no spreading (0). The spacing is never more than half the node
// time-out, so that a hop is not taken for finished while it waits for its next probe.
uint32_t HopProbeSpacingMs(int32_t pings_per_hop, uint32_t node_timeout_ms);

// After a trace that ended without reaching its destination: the record after the last hop
// that answered becomes the gap (999), the one after it the destination (1000), each raising
// the hop count by one, where such records exist.
void AppendGapRecords(RouteTrace* trace);

// How many records the report lists: up to and including the one numbered 1000, and no further
// than the hop count when the destination was reached.
size_t ReportedHopCount(const RouteTrace& trace);

// The summary the engine log receives at the end of a trace.
std::string TraceSummary(const RouteTrace& trace, const std::string& target, uint32_t elapsed_ms);

// "%d.%d.%d.%d" of a host-order address, "?" for 0.
std::string HopAddressText(uint32_t address);

}  // namespace zorvi::engine
