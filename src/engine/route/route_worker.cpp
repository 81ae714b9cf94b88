// The route test's worker, the end of a trace and its report.
#include <string>
#include <vector>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/report/console_section.h"
#include "engine/report/report_post.h"
#include "engine/report/report_section.h"
#include "engine/report/report_text.h"
#include "engine/route/route_context.h"
#include "engine/serverconfig/server_config_cache.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// The report body is handed to ReportSection in chunks of this size. For example, a 900-byte body
// goes as 400, 400 and 100 bytes, then -1.
constexpr size_t kPieceBytes = 400;

// Writes the key, then each of the first count hops' values followed by a comma, as in
// "&detail.ms=2,5,". With no hops it writes the key followed by "-".
void AppendSection(std::string* out, const char* key, const RouteTrace& trace, size_t count,
                   void (*value)(std::string*, const RouteHop&)) {
  *out += key;
  if (count == 0) {
    *out += "-";
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    value(out, trace.hops[i]);
    *out += ",";
  }
}

// For a local trace, "from" is replaced by the client address the report server sees. A server
// trace keeps the test server address set by RunServerTrace. The trace is copied under the lock,
// and the report is built from that copy.
void PostRouteReport(RouteTestContext& t, bool server_trace) {
  const RouteSettings& s = t.settings;
  // A copy, so that GetServerConfig fills a local config rather than the shared settings.
  ServerConfig config = *s.report_server;
  if (!server_trace && GetServerConfig(&config)) {
    MutexLock lock(&t.lock);
    t.trace.from = config.client_address;
    t.trace.from_text = IpToText(config.client_address);
  }
  ReportOptions options;
  options.test_id = s.test_id;
  options.test_spec_id = s.test_spec_id;
  options.proxy = s.proxy;
  RouteTrace snapshot;
  {
    MutexLock lock(&t.lock);
    snapshot = t.trace;
  }
  // Made once, so that the measuring walk and the sending walk give the same bytes.
  const std::string body = RouteReportHead(snapshot, s, options) + RouteReportHops(snapshot);
  // Writes the body chunks and then the console sections. It returns the sum of the byte counts
  // the two writers return.
  const HttpContentCallback content = [&body](platform::Stream* stream, void* user) {
    const int total = ReportSection(
        stream,
        [&body](int index, std::string* out, void*) {
          const size_t at = static_cast<size_t>(index) * kPieceBytes;
          // Returning -1 once the offset passes the body's end stops ReportSection asking for
          // further chunks.
          if (at >= body.size()) return -1;
          const std::string piece = body.substr(at, kPieceBytes);
          *out += piece;
          return static_cast<int>(piece.size());
        },
        user);
    return total + WriteConsoleSections(stream, user);
  };
  int32_t report_id = -1;
  int32_t test_id = -1;
  // The log's report start stays where it is: the page's audit text, fetched after this post,
  // is to hold the whole trace's log, not only the lines written after the report went.
  PostReport(&config, "Route", content, ReportAnswerCallback(&report_id, &test_id), nullptr,
             &options, 0);
  LogPrintf("PkzId=%d\n", report_id);
  MutexLock lock(&t.lock);
  t.report_id = report_id;
  t.answered_test_id = options.test_id;
}

}  // namespace

// A non-empty from_server chooses the server trace. Otherwise the trace runs from this machine.
void RunRouteWorker(RouteTestContext& t) {
  t.status = kStatusTesting;
  if (!t.settings.from_server.empty()) {
    RunServerTrace(t);
  } else {
    RunLocalTrace(t);
  }
}

// The elapsed time uses unsigned subtraction, so it stays right across a wrap of the millisecond
// counter. The summary is built under the lock and logged outside it. The status goes to "sending
// report" only when a report server is set, and the test always ends as complete.
void FinishTrace(RouteTestContext& t, uint32_t start_ms, bool server_trace) {
  const uint32_t elapsed = platform::TimeGetTime() - start_ms;
  std::string summary;
  {
    MutexLock lock(&t.lock);
    // Uses the target the user entered; when it is empty, uses the resolved destination's text.
    const std::string& target =
        t.settings.target.empty() ? t.trace.destination_text : t.settings.target;
    summary = TraceSummary(t.trace, target, elapsed);
  }
  LogWrite(summary);
  if (t.settings.report_server) {
    t.status = kStatusSendingReport;
    if (server_trace) LogWrite("Sending route test report\n");
    PostRouteReport(t, server_trace);
  }
  FinishTestComplete(&t);
}

// Losses are rounded to the nearest tenth. For example, a max_loss of 46 gives (46 + 5) / 10 = 5.
// The applet ticket is added only when one is set.
std::string RouteReportHead(const RouteTrace& trace, const RouteSettings& settings,
                            const ReportOptions& options) {
  std::string out;
  BuildReportHeader(&out, &options, "route", trace.destination_text.c_str(), options.test_spec_id,
                    options.test_id, settings.sid.empty() ? nullptr : settings.sid.c_str(),
                    options.proxy);
  AppendFormat(&out,
               "&route.ipto=%s&route.ipfrom=%s&route.enteredname=%s&route.dnstime=%d"
               "&route.hops=%d&route.endms=%d&route.maxms=%d&route.endloss=%d&route.maxloss=%d",
               trace.destination_text.c_str(), trace.from_text.c_str(), trace.entered_name.c_str(),
               trace.dns_time, trace.hop_count, trace.end_ms, trace.max_ms,
               (trace.end_loss + 5) / 10, (trace.max_loss + 5) / 10);
  if (!settings.applet_ticket.empty()) {
    AppendFormat(&out, "&appletticket=%s", settings.applet_ticket.c_str());
  }
  return out;
}

// Writes seven sections over the same ReportedHopCount hops, in the same order, so position i
// means the same hop in each. Loss here is truncated by /10, unlike the rounding in the head.
// Names are URL-encoded, and an empty name becomes "-".
std::string RouteReportHops(const RouteTrace& trace) {
  const size_t count = ReportedHopCount(trace);
  std::string out;
  AppendSection(&out, "&detail.ms=", trace, count,
                [](std::string* o, const RouteHop& h) { AppendFormat(o, "%d", h.avg); });
  AppendSection(&out, "&detail.minms=", trace, count,
                [](std::string* o, const RouteHop& h) { AppendFormat(o, "%d", h.min); });
  AppendSection(&out, "&detail.maxms=", trace, count,
                [](std::string* o, const RouteHop& h) { AppendFormat(o, "%d", h.max); });
  AppendSection(&out, "&detail.loss=", trace, count,
                [](std::string* o, const RouteHop& h) { AppendFormat(o, "%d", h.loss / 10); });
  AppendSection(&out, "&detail.ips=", trace, count,
                [](std::string* o, const RouteHop& h) { *o += HopAddressText(h.address); });
  AppendSection(&out, "&detail.hops=", trace, count,
                [](std::string* o, const RouteHop& h) { AppendFormat(o, "%d", h.number); });
  AppendSection(&out, "&detail.nname=", trace, count, [](std::string* o, const RouteHop& h) {
    if (h.name.empty()) {
      *o += "-";
    } else {
      AppendUrlEncoded(o, h.name);
    }
  });
  return out;
}

}  // namespace zorvi::engine
