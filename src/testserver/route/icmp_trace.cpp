#include "testserver/route/icmp_trace.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "testserver/route/address_filter.h"

namespace zorvi::testserver {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::array<uint8_t, 16> kPayload = {'p', 'l', 'i', 'm', 's', 'e', 'k', ' ',
                                              't', 'r', 'a', 'c', 'e', ' ', ' ', ' '};

std::string Ms(uint64_t us) {
  return std::to_string(std::max<uint64_t>(1, (us + 999) / 1000));
}

}  // namespace

IcmpTrace::IcmpTrace(platform::IcmpEcho& icmp, TracePlan plan) : icmp_(icmp), plan_(plan) {
  MutexLock lock(&mutex_);
  for (int ttl = 1; ttl <= plan_.max_hops; ++ttl) hops_.push_back(TracedHop{ttl});
  window_ = std::clamp(plan_.null_hops + 1, 1, plan_.max_hops);
}

int IcmpTrace::Limit() const {
  return end_ttl_ != 0 ? end_ttl_ : window_;
}

void IcmpTrace::OnResult(int ttl, const platform::IcmpEchoResult& r) {
  MutexLock lock(&mutex_);
  TracedHop& hop = hops_[static_cast<size_t>(ttl) - 1];
  if (r.replied) {
    hop.min_us = hop.answered == 0 ? r.rtt_us : std::min(hop.min_us, r.rtt_us);
    hop.max_us = std::max(hop.max_us, r.rtt_us);
    hop.sum_us += r.rtt_us;
    ++hop.answered;
    hop.address = r.address;
    last_answered_ = std::max(last_answered_, ttl);
    const bool arrived =
        r.status == platform::kIcmpStatusEchoReply || r.address == plan_.destination;
    if (arrived || r.status == platform::kIcmpStatusOther) {
      if (end_ttl_ == 0 || ttl < end_ttl_) end_ttl_ = ttl;
      if (arrived) reached_ = true;
    }
    if (end_ttl_ == 0) {
      window_ = std::clamp(std::max(window_, last_answered_ + plan_.null_hops), 1, plan_.max_hops);
    }
  }
  --outstanding_;
  // Notified under the lock: Run may return (and the trace go) as soon as the lock is free.
  changed_.NotifyAll();
}

TraceSnapshot IcmpTrace::Snapshot(bool finished) {
  TraceSnapshot s;
  s.reached = reached_;
  s.finished = finished;
  const int limit = Limit();
  const int shown = end_ttl_ != 0 ? end_ttl_ : last_answered_;
  int64_t sent = 0;
  for (int ttl = 1; ttl <= limit; ++ttl) sent += hops_[static_cast<size_t>(ttl) - 1].sent;
  s.hops.assign(hops_.begin(), hops_.begin() + shown);
  const int64_t all = static_cast<int64_t>(limit) * plan_.probes_per_hop;
  s.percent =
      finished ? 100 : static_cast<int>(std::min<int64_t>(95, all > 0 ? sent * 95 / all : 0));
  return s;
}

bool IcmpTrace::Run(const std::function<bool()>& stopped,
                    const std::function<void(const TraceSnapshot&)>& report) {
  Steady::time_point next_report = Steady::now() + std::chrono::milliseconds(plan_.report_every_ms);
  bool early = false;
  for (;;) {
    bool sent_any = false;
    for (int ttl = 1;; ++ttl) {
      {
        MutexLock lock(&mutex_);
        if (ttl > Limit()) break;
        TracedHop& hop = hops_[static_cast<size_t>(ttl) - 1];
        if (hop.sent >= plan_.probes_per_hop) continue;
        ++hop.sent;
        ++outstanding_;
      }
      if (stopped()) {
        MutexLock lock(&mutex_);
        --outstanding_;
        early = true;
        break;
      }
      icmp_.Start(plan_.destination, ttl, kPayload, plan_.probe_wait_ms,
                  [this, ttl](const platform::IcmpEchoResult& r) { OnResult(ttl, r); });
      sent_any = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(plan_.spacing_ms));
      if (Steady::now() >= next_report) {
        next_report = Steady::now() + std::chrono::milliseconds(plan_.report_every_ms);
        TraceSnapshot s;
        {
          MutexLock lock(&mutex_);
          s = Snapshot(false);
        }
        report(s);
      }
    }
    if (early) break;
    MutexLock lock(&mutex_);
    if (sent_any) continue;
    bool all_sent = true;
    for (int ttl = 1; ttl <= Limit(); ++ttl) {
      if (hops_[static_cast<size_t>(ttl) - 1].sent < plan_.probes_per_hop) all_sent = false;
    }
    if (all_sent && outstanding_ == 0) break;
    if (stopped()) {
      early = true;
      break;
    }
    changed_.WaitFor(&mutex_, std::chrono::milliseconds(plan_.report_every_ms));
  }
  icmp_.Cancel();
  TraceSnapshot last;
  {
    MutexLock lock(&mutex_);
    while (outstanding_ > 0) changed_.Wait(&mutex_);
    last = Snapshot(true);
  }
  if (!early) report(last);
  return !early;
}

std::string RouteLine(const TraceSnapshot& snapshot, uint32_t destination,
                      const std::string& entered_name, uint32_t from) {
  std::string line = "route=" + DottedQuad(destination) + "," + entered_name + "," +
                     (from != 0 ? DottedQuad(from) : std::string("-")) + ",0";
  for (const TracedHop& h : snapshot.hops) {
    const int loss = h.sent > 0 ? ((h.sent - h.answered) * 100 + h.sent / 2) / h.sent : 0;
    line += "," + std::to_string(h.ttl) + ";" + (h.address != 0 ? DottedQuad(h.address) : "-");
    if (h.answered > 0) {
      line += ";" + Ms(h.sum_us / static_cast<uint64_t>(h.answered)) + ";" + Ms(h.min_us) + ";" +
              Ms(h.max_us);
    } else {
      line += ";-1;-1;-1";
    }
    line += ";0;" + std::to_string(loss) + ";-;-;-";
  }
  if (snapshot.finished && !snapshot.reached) {
    line += ",999;-;-1;-1;-1;0;100;-;-;-,1000;" + DottedQuad(destination) + ";-1;-1;-1;0;100;-;-;-";
  }
  return line + "\n";
}

}  // namespace zorvi::testserver
