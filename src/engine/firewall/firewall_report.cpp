/*
 * Builds the report body for one firewall range from its results and the context's totals.
 * BuildBlockedList turns the blocked ports into run text; the caller stores that text in the range
 * with has_blocked_list before the summary section can emit it. Each section function appends the
 * piece for an index and returns the bytes it added, or -1 to end the section. WriteFirewallReport
 * passes the sections to ReportSection in a fixed order, then the console sections, and adds up
 * their lengths.
 */
#include "engine/firewall/firewall_report.h"

#include <algorithm>
#include <cstdio>

#include "engine/report/console_section.h"
#include "engine/report/report_header.h"
#include "engine/report/report_section.h"
#include "engine/status_codes.h"

namespace zorvi::engine {
namespace {

void AppendRun(std::string* out, int32_t first, int32_t last) {
  *out += std::to_string(first);
  // Examples: first 80 and last 82 give "80:82,"; first and last 90 give "90,".
  if (last != first) *out += ":" + std::to_string(last);
  *out += ",";
}

void AppendFormat(std::string* out, const char* format, int64_t a) {
  char text[64];
  // The value goes through long long so it matches %lld for any int64_t.
  std::snprintf(text, sizeof(text), format, static_cast<long long>(a));
  *out += text;
}

void AppendSummary(const FirewallContext& t, const FirewallRange& r, std::string* out) {
  BuildReportHeader(out, nullptr, "firewall", t.test_server.host.c_str(), t.test_spec_id,
                    t.test_id.load(), t.sid.c_str(), t.proxy);
  int64_t n = 0, sum = 0;
  int32_t lowest = 0, highest = 0;
  for (int32_t v : r.results) {
    if (v < 0) continue;
    // The first answer (n == 0) seeds both extremes, so no sentinel value is needed.
    lowest = n == 0 ? v : std::min(lowest, v);
    highest = n == 0 ? v : std::max(highest, v);
    sum += v;
    ++n;
  }
  if (n > 0) {
    // The mean in tenths, truncated: answers 1, 2 and 4 give 70 / 3 = 23, written "2.3". Only
    // answers of 0 or more are summed, so truncation rounds down.
    const int64_t tenths = sum * 10 / n;
    *out +=
        "&firewall.avgresponse=" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    AppendFormat(out, "&firewall.maxresponse=%lld", highest);
    AppendFormat(out, "&firewall.minresponse=%lld", lowest);
  }
  *out += "&firewall.ports=" + std::to_string(r.first_port);
  if (r.last_port != r.first_port) *out += "-" + std::to_string(r.last_port);
  // On a failed test the two totals read -1, while the range's own counts are still written.
  const bool failed = t.status.load() == kStatusFailed;
  *out += "&firewall.tpopen=" + std::to_string(failed ? -1 : t.open_total.load()) +
          "&firewall.tpblock=" + std::to_string(failed ? -1 : t.blocked_total.load()) +
          "&firewall.popen=" + std::to_string(r.open_count) +
          "&firewall.pblock=" + std::to_string(r.blocked_count);
  *out += std::string("&firewall.protocol=") + (r.protocol == kFirewallUdp ? "udp" : "tcp");
}

}  // namespace

std::string BuildBlockedList(const FirewallRange& r) {
  std::string list;
  // A range whose results are not held yields an empty list.
  if (!r.allocated) return list;
  int runs = 0;
  bool in_run = false;
  int32_t start = 0, last = 0;
  // Only probed ports are scanned, so numbers outside 1..65535 never appear in the list.
  for (int32_t port = r.probe_first(); port <= r.probe_last(); ++port) {
    // A port the server never opened was not tested: it is not blocked, and ends a run.
    if (r.PortState(port) == kFirewallPortBlocked) {
      if (!in_run) start = port;
      in_run = true;
      last = port;
      continue;
    }
    if (in_run) {
      AppendRun(&list, start, last);
      in_run = false;
      // The cap is checked after a run is written, so the list can hold 101 runs: 150 separate
      // runs give 101 entries.
      if (++runs > kBlockedListMaxRuns) return list;
    }
  }
  // A run that reaches the last probed port is written here and never hits the cap.
  if (in_run) AppendRun(&list, start, last);
  return list;
}

int FirewallSummarySection(const FirewallContext& t, const FirewallRange& r, int index,
                           std::string* out) {
  const size_t before = out->size();
  if (index == 0) {
    AppendSummary(t, r, out);
    return static_cast<int>(out->size() - before);
  }
  if (!r.has_blocked_list) return -1;
  // Index 1 reads from offset 0 and index 2 from offset 64: a 180-byte list gives 64, 64 and 52
  // bytes, and index 4 returns -1.
  const size_t offset = static_cast<size_t>(index - 1) * kBlockedListPiece;
  if (offset >= r.blocked_list.size()) return -1;
  // The key goes out only with the first piece, so the joined pieces read as the key followed by
  // the whole list.
  if (index == 1) *out += "&firewall.pblocklist=";
  *out += r.blocked_list.substr(offset, kBlockedListPiece);
  return static_cast<int>(out->size() - before);
}

int FirewallDetailSection(const FirewallRange& r, int index, std::string* out) {
  // One piece per probed port: index 0 is probe_first, and an index past probe_count ends the
  // section.
  if (!r.allocated || index < 0 || index >= r.probe_count()) return -1;
  const size_t before = out->size();
  const int32_t port = r.probe_first() + index;
  *out += index == 0 ? "&detail.times=" : ",";
  *out += "p=" + std::to_string(port) + (r.protocol == kFirewallUdp ? "U" : "T");
  const int32_t* results = r.PortResults(port);
  // At most kDetailTimesMax results are written per port, even if attempts is larger.
  const int32_t shown = std::min(r.attempts, kDetailTimesMax);
  for (int32_t k = 0; k < shown; ++k) *out += "," + std::to_string(results[k]);
  return static_cast<int>(out->size() - before);
}

int FirewallBlockedMarkerSection(const FirewallRange& r, int index, std::string* out) {
  if (index != 0 || r.blocked_count <= 0) return -1;
  const std::string marker = "&detail.pblock=";
  *out += marker;
  // The marker's length equals the bytes appended, even when out already held text.
  return static_cast<int>(marker.size());
}

int WriteFirewallReport(platform::Stream* stream, const FirewallContext& t,
                        const FirewallRange& r) {
  int total = 0;
  total += ReportSection(
      stream, [&](int i, std::string* out, void*) { return FirewallSummarySection(t, r, i, out); },
      nullptr);
  total += ReportSection(
      stream, [&](int i, std::string* out, void*) { return FirewallDetailSection(r, i, out); },
      nullptr);
  total += ReportSection(
      stream,
      [&](int i, std::string* out, void*) { return FirewallBlockedMarkerSection(r, i, out); },
      nullptr);
  total += WriteConsoleSections(stream, nullptr);
  return total;
}

}  // namespace zorvi::engine
