// The local trace: passes over the hops with one probe per hop and pass, 10 ms apart (and a
// hop's own probes no closer than routers' ICMP rate limits allow), each probe on a worker
// thread of its own that waits for its echo through the ICMP service.
#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/net/socket.h"
#include "engine/route/route_context.h"
#include "engine/route/route_engine.h"
#include "platform/clock.h"
#include "platform/icmp_echo.h"
#include "platform/system_info.h"

namespace zorvi::engine {
namespace {

constexpr int32_t kFirstWindow = 10;
constexpr uint32_t kProbeSpacingMs = 10;
constexpr uint32_t kProgressEveryMs = 1000;

// The echo payload: a 16-bit type 8, a 16-bit code/checksum 0, the 16-bit process id, a 16-bit
// sequence 0, four zero bytes, then the text; only the first 19 bytes go out.
std::array<uint8_t, 19> EchoPayload() {
  std::array<uint8_t, 19> p{};
  const uint16_t pid = static_cast<uint16_t>(platform::CurrentProcessId() & 0xFFFF);
  p[0] = 8;
  p[4] = static_cast<uint8_t>(pid & 0xFF);
  p[5] = static_cast<uint8_t>(pid >> 8);
  constexpr char kText[] = "Varnaquil Ping Test";
  for (size_t i = 12; i < p.size(); ++i) p[i] = static_cast<uint8_t>(kText[i - 12]);
  return p;
}

// The probe workers of one trace. Only the tracing thread uses this object; each worker sets
// its own done flag as its last action, so that finished threads can be joined as the trace
// goes, and every thread is joined before the trace's records are left behind.
class ProbeWorkers {
 public:
  ~ProbeWorkers() { JoinAll(); }

  bool Start(std::function<void()> work) {
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    try {
      w->thread = std::thread([w, work = std::move(work)] {
        work();
        w->done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      return false;
    }
    workers_.push_back(std::move(worker));
    return true;
  }

  void Reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->done.load(std::memory_order_acquire)) {
        (*it)->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void JoinAll() {
    for (auto& w : workers_) w->thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<std::unique_ptr<Worker>> workers_;
};

// One probe: the echo and what its answer means for the hop. An answer that comes after the
// trace has finished with the hop (its node time-out passed) changes nothing; the answers of an
// unreachable hop's other probes still count, since they are its answers too.
void RunProbe(RouteTestContext& t, platform::IcmpEcho& icmp, uint32_t destination, int ttl,
              size_t hop_index, size_t probe_index, std::span<const uint8_t> payload) {
  {
    MutexLock lock(&t.lock);
    t.trace.hops[hop_index].probes[probe_index].send_time = platform::TimeGetTime();
  }
  const platform::IcmpEchoResult r =
      icmp.Echo(destination, ttl, payload, t.settings.ping_timeout_ms);
  MutexLock lock(&t.lock);
  RouteHop& hop = t.trace.hops[hop_index];
  RouteProbe& probe = hop.probes[probe_index];
  probe.in_flight = false;
  if (!r.replied || hop.finished()) return;
  probe.reply_address = r.address;
  probe.receive_time = probe.send_time + r.rtt_ms;
  ++hop.received;
  if (hop.address == 0) hop.address = r.address;
  if (r.address == destination) {
    hop.flags |= kHopDestination;
    t.trace.flags |= kTraceEnded | kTraceDestinationReached;
  }
  if (r.status == platform::kIcmpStatusEchoReply) {
    probe.status = 0;
    hop.flags |= kHopDestination;
    t.trace.flags |= kTraceEnded | kTraceDestinationReached;
  } else if (r.status == platform::kIcmpStatusTtlExpired) {
    probe.status = 11;
  } else {
    probe.status = 3;
    hop.flags |= kHopUnreachable;
    t.trace.flags |= kTraceEnded;
  }
}

// An unreachable hop ends the route and gets no more probes: a router limits its unreachable
// answers far more than its TTL-exceeded ones (Linux: two at once, then one every two seconds),
// so further probes would show its limit as loss. The probes it already has are waited for
// (within the node time-out).
bool UnreachableHopDone(const RouteHop& hop, uint32_t now, uint32_t node_timeout_ms) {
  if (now - hop.last_send >= node_timeout_ms) return true;
  for (const RouteProbe& p : hop.probes) {
    if (p.in_flight) return false;
  }
  return true;
}

struct PassOutcome {
  bool ended = false;  // by the null-hop rule or complete hops
  bool sent = false;
  int32_t replies = 0;
};

// One pass over hops 1..*window.
PassOutcome RunPass(RouteTestContext& t, platform::IcmpEcho& icmp, ProbeWorkers& workers,
                    int32_t* window, std::span<const uint8_t> payload) {
  const RouteSettings& s = t.settings;
  const uint32_t node_timeout = static_cast<uint32_t>(s.node_timeout_ms);
  const uint32_t spacing = HopProbeSpacingMs(s.pings_per_hop, node_timeout);
  PassOutcome pass;
  bool complete = true;
  int32_t run = 0;
  for (int32_t i = 1; i <= *window && !t.terminate_requested(); ++i) {
    const size_t index = static_cast<size_t>(i) - 1;
    bool send = false;
    size_t slot = 0;
    uint32_t destination = 0;
    {
      MutexLock lock(&t.lock);
      RouteTrace& trace = t.trace;
      if (trace.hops.size() < static_cast<size_t>(i))
        trace.hops.push_back(MakeHop(i, s.pings_per_hop));
      trace.highest_hop = std::max(trace.highest_hop, i);
      RouteHop& hop = trace.hops[index];
      const uint32_t now = platform::TimeGetTime();
      if (hop.sent < s.pings_per_hop && !hop.unreachable() &&
          (hop.sent == 0 || now - hop.last_send >= spacing)) {
        slot = static_cast<size_t>(hop.sent);
        hop.probes[slot].send_time = now;
        hop.probes[slot].in_flight = true;
        hop.last_send = now;
        // Counted before the worker starts, so that a quick answer never exceeds the count.
        ++hop.sent;
        send = true;
        destination = trace.destination;
      }
    }
    if (send) {
      pass.sent = true;
      if (!workers.Start([&t, &icmp, destination, i, index, slot, payload] {
            RunProbe(t, icmp, destination, i, index, slot, payload);
          })) {
        // No worker, no echo: the probe is lost, not waited for.
        MutexLock lock(&t.lock);
        t.trace.hops[index].probes[slot].in_flight = false;
      }
      platform::SleepMs(kProbeSpacingMs);
    }
    MutexLock lock(&t.lock);
    RouteTrace& trace = t.trace;
    RouteHop& hop = trace.hops[index];
    const uint32_t now = platform::TimeGetTime();
    if (!hop.finished() && !hop.unreachable() && now - hop.last_send >= node_timeout) {
      hop.flags |= kHopFinished;
    }
    run = hop.finished() ? run + 1 : 0;
    const bool null_run_ended = run >= s.null_hops;
    // The route ends at the destination, and at a hop that answered "unreachable": the hops
    // behind it would only meet the same router's answer.
    if (hop.destination() || hop.unreachable()) *window = i;
    if (hop.received > 0) {
      trace.last_answering = i;
      trace.hop_count = std::max(trace.hop_count, i);
    }
    const bool done =
        hop.finished() || (hop.unreachable() && UnreachableHopDone(hop, now, node_timeout));
    if (!done) complete = false;
    pass.replies += hop.received;
    if (null_run_ended) {
      pass.ended = true;
      return pass;
    }
  }
  pass.ended = complete;
  return pass;
}

}  // namespace

void RunLocalTrace(RouteTestContext& t) {
  const RouteSettings& s = t.settings;
  t.status = kStatusTesting;
  t.progress = 0;
  const uint32_t dns_start = platform::TimeGetTime();
  const uint32_t address = ResolveHostAddress(s.target.c_str());
  const int32_t dns_time = static_cast<int32_t>(platform::TimeGetTime() - dns_start);
  {
    MutexLock lock(&t.lock);
    t.trace.dns_time = dns_time;
    t.trace.entered_name = s.target;
  }
  if (address == 0) {
    LogPrintf("TraceRoute: Invalid IP address %s\n", IpToText(0).c_str());
    t.error_sub_code = kRouteSubInvalidAddress;
    FinishTestFailed(&t, kErrDnsLookup);
    return;
  }
  std::unique_ptr<platform::IcmpEcho> icmp = platform::OpenIcmpEcho();
  if (icmp == nullptr) {
    LogWrite("TraceRoute: IcmpCreateFile failed\n");
    t.error_sub_code = kRouteSubIcmpHandle;
    FinishTestFailed(&t, kErrSocket);
    return;
  }
  t.progress = 5;
  LogPrintf("\nStarting TraceRoute to %s\n", s.target.c_str());
  {
    MutexLock lock(&t.lock);
    RouteTrace& trace = t.trace;
    trace.hops.clear();
    trace.flags &= ~kTraceEnded;
    trace.destination = address;
    trace.destination_text = IpToText(address);
    trace.hop_count = 0;
    trace.last_answering = 0;
    trace.end_ms = -1;
    trace.max_ms = -1;
    trace.end_loss = 0;
    trace.max_loss = 0;
  }
  const std::array<uint8_t, 19> payload = EchoPayload();
  int32_t window = kFirstWindow;
  const uint32_t start = platform::TimeGetTime();
  uint32_t progress_mark = start - kProgressEveryMs;
  {
    ProbeWorkers workers;
    for (;;) {
      const PassOutcome pass = RunPass(t, *icmp, workers, &window, payload);
      workers.Reap();
      if (t.terminate_requested()) break;
      bool ended = pass.ended;
      {
        const uint32_t now = platform::TimeGetTime();
        MutexLock lock(&t.lock);
        RouteTrace& trace = t.trace;
        if (now - progress_mark >= kProgressEveryMs) {
          progress_mark = now;
          int64_t sent = 0;
          for (const RouteHop& hop : trace.hops) sent += hop.sent;
          const int64_t whole =
              static_cast<int64_t>(std::max(trace.highest_hop, 1)) * s.pings_per_hop;
          t.progress = static_cast<int32_t>((pass.replies + sent) * 40 / whole + 5);
          ComputeStatistics(&trace);
        }
        if ((trace.flags & kTraceEnded) == 0) {
          window = std::min(kRouteMaxHops, std::max(window, trace.last_answering + s.null_hops));
        }
      }
      if (ended) break;
      // Every probe is out: wait for answers and time-outs without spinning a core.
      if (!pass.sent) platform::SleepMs(kProbeSpacingMs);
    }
    // Probes still waiting (the ping time-out may outlast the node time-out) end now, and their
    // workers are joined before anything reads the records as final.
    icmp->Cancel();
  }
  if (t.terminate_requested()) {
    FinishTestTerminated(&t);
    return;
  }
  {
    MutexLock lock(&t.lock);
    EndAtUnreachable(&t.trace);
    ComputeStatistics(&t.trace);
    // (After an unreachable hop there are no records left to mark.)
    if (!t.trace.destination_reached()) AppendGapRecords(&t.trace);
  }
  FinishTrace(t, start, false);
}

}  // namespace zorvi::engine
