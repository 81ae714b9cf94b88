// The firewall test's worker: resolve the server, then per range ask for each port (again,
// while the server has too many open), probe it and post the block's report.
#include <algorithm>
#include <new>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/firewall/firewall_context.h"
#include "engine/firewall/firewall_engine.h"
#include "engine/firewall/firewall_probe.h"
#include "engine/firewall/firewall_report.h"
#include "engine/net/socket.h"
#include "engine/report/report_post.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

constexpr uint32_t kTokenModulus = 100000;
constexpr int32_t kCheckThreadExtraMs = 10000;

constexpr uint32_t kFirstBusyPauseMs = 25;
constexpr uint32_t kLongestBusyPauseMs = 500;
constexpr uint32_t kBusyExtraMs = 1000;
constexpr uint32_t kSleepSliceMs = 50;

bool Allocate(FirewallRange& r) {
  const int64_t entries = static_cast<int64_t>(r.probe_count()) * r.attempts;
  if (entries > kFirewallMaxResults) return false;
  try {
    r.results.assign(static_cast<size_t>(entries), -1);
    r.not_opened.assign(static_cast<size_t>(r.probe_count()), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Sleeps ms, waking early when the test is to end.
void PauseMs(const FirewallContext& t, uint32_t ms) {
  const uint32_t start = platform::TimeGetTime();
  while (!t.terminate_requested()) {
    const uint32_t gone = platform::TimeGetTime() - start;
    if (gone >= ms) return;
    platform::SleepMs(std::min(ms - gone, kSleepSliceMs));
  }
}

// Asks for the port; a server with too many ports open is asked again, with growing pauses,
// for as long as a port of its stays open (the thread time-out) and a second more.
OpenPortAnswer OpenPort(const FirewallContext& t, const FirewallRange& r, int32_t port,
                        int32_t thread_timeout) {
  OpenPortAnswer answer = RequestOpenPort(t, port, thread_timeout, r.protocol, r.token);
  const uint32_t start = platform::TimeGetTime();
  const uint32_t budget = static_cast<uint32_t>(std::max(thread_timeout, 0)) + kBusyExtraMs;
  uint32_t pause = kFirstBusyPauseMs;
  while (answer.kind == OpenPortAnswer::Kind::kBusy && !t.terminate_requested() &&
         platform::TimeGetTime() - start + pause <= budget) {
    PauseMs(t, pause);
    pause = std::min(pause * 2, kLongestBusyPauseMs);
    if (t.terminate_requested()) break;
    answer = RequestOpenPort(t, port, thread_timeout, r.protocol, r.token);
  }
  return answer;
}

void ProbeRange(FirewallContext& t, FirewallRange& r) {
  // A range whose results cannot be held is skipped: no counts, no list.
  if (!Allocate(r)) return;
  r.allocated = true;
  for (int32_t port = r.probe_first(); port <= r.probe_last(); ++port) {
    if (t.terminate_requested()) break;
    r.token = platform::TimeGetTime() % kTokenModulus;
    const int32_t thread_timeout =
        r.timeout_check != 0 ? r.timeout_ms + kCheckThreadExtraMs : r.timeout_ms;
    const OpenPortAnswer answer = OpenPort(t, r, port, thread_timeout);
    if (t.terminate_requested()) break;
    if (answer.kind != OpenPortAnswer::Kind::kOpened) {
      // Never probed, so neither open nor blocked: the audit says why.
      LogPrintf("FirewallTest: the server did not open %s port %d: %s\n",
                r.protocol == kFirewallUdp ? "UDP" : "TCP", port, answer.reason.c_str());
      r.not_opened[static_cast<size_t>(port - r.probe_first())] = 1;
      ++r.not_opened_count;
      t.not_opened_total.fetch_add(1);
      continue;
    }
    const bool open = r.protocol == kFirewallUdp ? UdpProbe(t, port, r, r.PortResults(port))
                                                 : TcpProbe(t, port, r, r.PortResults(port));
    if (open) {
      ++r.open_count;
      t.open_total.fetch_add(1);
    } else {
      ++r.blocked_count;
      t.blocked_total.fetch_add(1);
    }
  }
  r.blocked_list = BuildBlockedList(r);
  r.has_blocked_list = true;
}

void PostBlockReport(FirewallContext& t, FirewallRange& r) {
  if (!t.report_server) return;
  const HttpContentCallback content = [&t, &r](platform::Stream* stream, void*) {
    return WriteFirewallReport(stream, t, r);
  };
  int32_t report_id = -1;
  int32_t test_id = -1;
  // The log's report text is not moved on: every block's report, and the page's audit at the
  // end, carry the whole test's log.
  PostReport(t.report_server.get(), "firewall", content, ReportAnswerCallback(&report_id, &test_id),
             nullptr, nullptr, 0);
  if (report_id != -1) r.report_id = report_id;
  // The next block's report is filed under the test id the server gave this one.
  if (test_id != -1) t.test_id = test_id;
}

}  // namespace

void RunFirewallWorker(FirewallContext& t) {
  const uint32_t address = ResolveHostAddress(t.test_server.host.c_str());
  if (address == 0) {
    FinishTestFailed(&t, kErrServerUnreachable);
    return;
  }
  t.server_address = address;
  t.server_address_text = IpToText(address);
  t.status = kStatusTesting;
  platform::SleepMs(1);
  for (auto& range : t.ranges) {
    if (t.terminate_requested() || t.status.load() != kStatusTesting) break;
    ProbeRange(t, *range);
    if (!t.terminate_requested()) PostBlockReport(t, *range);
  }
  t.status = t.terminate_requested() ? kStatusTerminated : kStatusComplete;
}

}  // namespace zorvi::engine
