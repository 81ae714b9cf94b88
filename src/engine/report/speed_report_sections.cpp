/*
 * Writes the body of a speed or quality ("act") report from a SpeedReport as URL-form text,
 * streamed through ReportSection. WriteSpeedReportBody runs a fixed sequence of sections, each its
 * own ReportSection walk: the summary pieces, the per-sample detail series, the console sections
 * and two packet-detail dumps. It sums their totals, so a null stream yields the body length and a
 * real stream receives the same bytes. The summary appenders read only the record, the shared
 * network-statistics value, the stored run time and engine version data.
 */
#include "engine/report/speed_report_sections.h"

#include <atomic>
#include <functional>
#include <vector>

#include "engine/engine_version.h"
#include "engine/report/console_section.h"
#include "engine/report/report_header.h"
#include "engine/report/report_section.h"
#include "engine/report/report_text.h"

namespace zorvi::engine {
namespace {

// Stays 0 until RefreshNetworkStatistics sets it to -1.
std::atomic<int32_t> g_netstat{0};  // every counter of the group shares the one value

const SpeedReportBlock& MainBlock(const SpeedReport& r) {
  // The download block leads when its speed is positive; otherwise the upload block supplies
  // pauses, line speed, concurrency and forced idle for the speed group.
  return r.download.speed > 0 ? r.download : r.upload;
}

int32_t Sessions(const SpeedReportBlock& b) {
  // A zero or negative count is reported as one session.
  return b.sessions > 0 ? b.sessions : 1;
}

int32_t Concurrency(const SpeedReport& r, const SpeedReportBlock& b) {
  return TcpConcurrency(r.route_speed, b.line_speed);
}
int32_t ForcedIdle(const SpeedReport& r, const SpeedReportBlock& b) {
  return TcpForcedIdle(r.route_speed, b.line_speed);
}

// Pieces walk a list of producers: each appends one piece.
using Piece = std::function<void(std::string*)>;

int RunPieces(platform::Stream* stream, const std::vector<Piece>& pieces) {
  return ReportSection(
      stream,
      [&pieces](int index, std::string* out, void*) {
        // Each producer is one piece and answers the bytes it appended; -1 past the last producer
        // ends the walk.
        if (index < 0 || static_cast<size_t>(index) >= pieces.size()) return -1;
        const size_t before = out->size();
        pieces[static_cast<size_t>(index)](out);
        return static_cast<int>(out->size() - before);
      },
      nullptr);
}

// "&detail.<key>=" then one piece per sample: "%d," or "%u," of its time or bytes, skipping
// samples without bytes (the key still goes with the first piece).
int SampleSeries(platform::Stream* stream, const std::vector<ReportSample>& samples,
                 const char* key, bool times, bool unsigned_time) {
  return ReportSection(
      stream,
      [&](int index, std::string* out, void*) {
        if (index < 0 || static_cast<size_t>(index) >= samples.size()) return -1;
        const size_t before = out->size();
        // Example: samples {(5, 0), (9, 40)} under "dby" give "&detail.dby=" and then "40,"; under
        // "dms" the second piece is "9,".
        if (index == 0) AppendFormat(out, "&detail.%s=", key);
        const ReportSample& s = samples[static_cast<size_t>(index)];
        if (s.bytes != 0) {
          if (!times) {
            AppendFormat(out, "%u,", static_cast<uint32_t>(s.bytes));
          } else if (unsigned_time) {
            // Only the upload times (ums) take this branch, where a negative time prints as its
            // unsigned 32-bit value.
            AppendFormat(out, "%u,", static_cast<uint32_t>(s.time));
          } else {
            AppendFormat(out, "%d,", s.time);
          }
        }
        return static_cast<int>(out->size() - before);
      },
      nullptr);
}

int IntSeries(platform::Stream* stream, const std::vector<int32_t>& values, const char* key) {
  return ReportSection(
      stream,
      [&](int index, std::string* out, void*) {
        if (index < 0 || static_cast<size_t>(index) >= values.size()) return -1;
        const size_t before = out->size();
        // Unlike the sample series, every value is written, zeros included.
        if (index == 0) AppendFormat(out, "&detail.%s=", key);
        AppendFormat(out, "%d,", values[static_cast<size_t>(index)]);
        return static_cast<int>(out->size() - before);
      },
      nullptr);
}

int DetailSections(platform::Stream* stream, const SpeedReport& r) {
  int total = 0;
  const SpeedReportBlock& d = r.download;
  const SpeedReportBlock& u = r.upload;
  // Series go out download first, then upload, each as times then bytes; xms and xby follow only
  // for a block that has samples and a non-empty xms.
  if (!d.samples.empty()) {
    total += SampleSeries(stream, d.samples, "dms", true, false);
    total += SampleSeries(stream, d.samples, "dby", false, false);
    if (d.tcp && !d.tcp->xms.empty()) {
      total += IntSeries(stream, d.tcp->xms, "xms");
      total += IntSeries(stream, d.tcp->xby, "xby");
    }
  }
  if (!u.samples.empty()) {
    total += SampleSeries(stream, u.samples, "ums", true, true);
    total += SampleSeries(stream, u.samples, "uby", false, false);
    if (u.tcp && !u.tcp->xms.empty()) {
      total += IntSeries(stream, u.tcp->xms, "uxms");
      total += IntSeries(stream, u.tcp->xby, "uxby");
    }
  }
  return total;
}

// The samples as "%d %d\n" lines under a title, URL-encoded; one piece per sample.
int PacketDetail(platform::Stream* stream, const std::vector<ReportSample>& samples,
                 const char* title) {
  // Without samples, even the title is left out.
  if (samples.empty()) return 0;
  return ReportSection(
      stream,
      [&](int index, std::string* out, void*) {
        // The title takes index 0, so indices 1 through size map to samples 0 through size-1 and
        // the bound uses > rather than >=; two samples give pieces 0, 1 and 2.
        if (index < 0 || static_cast<size_t>(index) > samples.size()) return -1;
        const size_t before = out->size();
        if (index == 0) {
          AppendUrlEncoded(out, title);
        } else {
          const ReportSample& s = samples[static_cast<size_t>(index) - 1];
          if (s.bytes != 0) {
            std::string line;
            // Each line is formatted first and then URL-encoded whole, so its space and newline go
            // out encoded.
            AppendFormat(&line, "%d %d\n", s.time, s.bytes);
            AppendUrlEncoded(out, line);
          }
        }
        return static_cast<int>(out->size() - before);
      },
      nullptr);
}

}  // namespace

int32_t RoundedQos(int16_t qos) {
  // Turns tenths of a percent into whole percent, rounding half up: 994 gives 99 and 995 gives
  // 100. Any negative value, such as the reset -10, gives -1.
  return qos < 0 ? -1 : (qos + 5) / 10;
}

void AppendSpeedGroup(const SpeedReport& r, std::string* out) {
  const SpeedReportBlock& b = MainBlock(r);
  // Example: rtt 30 with rtt_max 60 gives 50. The 64-bit product keeps a large rtt from
  // overflowing, and a zero or negative rtt_max gives -1.
  const int32_t consistency =
      r.rtt_max <= 0 ? -1 : static_cast<int32_t>(static_cast<int64_t>(r.rtt) * 100 / r.rtt_max);
  // Concurrency is in tenths and prints as whole.tenth, so 25 becomes routeconc 2.5; forced idle
  // prints only its whole part; bandwidth and routespeed turn Kbps into bits per second by
  // multiplying by 1000.
  const int32_t concurrency = Concurrency(r, b);
  // Rates go out in bits per second; 64-bit keeps a multi-gigabit line from wrapping.
  AppendFormat(
      out,
      "&speed.dspeed=%lld&speed.uspeed=%lld&speed.qos=%d&speed.uqos=%d&speed.rtt=%d"
      "&speed.rttmax=%d&speed.rttavg=%d&speed.rttconsistency=%d&speed.maxpause=%d"
      "&speed.avgpause=%d&speed.bandwidth=%lld&speed.routespeed=%lld"
      "&speed.forcedidle=%d&speed.routeconc=%d.%d&speed.dtesttype=%c%d %s"
      "&speed.utesttype=%c%d %s",
      static_cast<long long>(r.download.speed), static_cast<long long>(r.upload.speed),
      RoundedQos(r.download.qos), RoundedQos(r.upload.qos), r.rtt, r.rtt_max, r.rtt_avg,
      consistency, b.max_pause, b.average_pause, static_cast<long long>(b.line_speed) * 1000,
      static_cast<long long>(r.route_speed) * 1000, ForcedIdle(r, b) / 10, concurrency / 10,
      concurrency % 10, 's', Sessions(r.download), "", 's', Sessions(r.upload), "");
}

void AppendSpeedSection(const SpeedReport& r, std::string* out) {
  // Header first and then the speed group, all in one piece.
  BuildReportHeader(out, nullptr, "speed", r.server.c_str(), r.test_spec_id, r.test_id,
                    r.sid.c_str(), r.proxy);
  AppendSpeedGroup(r, out);
}

void AppendNetworkStatistics(const char* p, std::string* out) {
  // Every counter prints this one value, and netdownpc splits it into value/10 and value%10, so 0
  // prints as 0.0; freeq is always 0.
  const int32_t v = g_netstat.load();
  AppendFormat(out,
               "&%snetdownsec=%d&%snetupsec=%d&%snetdownpc=%d.%d&%shttp3xxsec=%d&%shttp4xxsec=%d"
               "&%shttp5xxsec=%d&%shttpqxxsec=%d",
               p, v, p, v, p, v / 10, v % 10, p, v, p, v, p, v, p, v);
  AppendFormat(out, "&%sruntime=%u&%sfreeq=%u&%sversion=", p, GetStoredRunTime(), p, 0u, p);
  // Only the version's value is URL-encoded; the other values are numbers.
  AppendUrlEncoded(out, GetEngineBuildText());
}

void RefreshNetworkStatistics() {
  // From here on, every network counter in every report prints -1.
  g_netstat.store(-1);
}
void ResetNetworkStatisticsForTesting() {
  g_netstat.store(0);
}

void AppendActPiece0(const SpeedReport& r, std::string* out) {
  const SpeedReportBlock& d = r.download;
  const SpeedReportBlock& u = r.upload;
  BuildReportHeader(out, nullptr, "act", r.server.c_str(), r.test_spec_id, r.test_id, r.sid.c_str(),
                    r.proxy);
  AppendNetworkStatistics("act.", out);
  // Taken from the download TCP statistics when present, else from the upload ones, else -1.
  const int32_t mtu =
      d.tcp ? static_cast<int32_t>(d.tcp->mtu) : (u.tcp ? static_cast<int32_t>(u.tcp->mtu) : -1);
  AppendFormat(out,
               "&act.dspeed=%lld&act.uspeed=%lld&act.qos=%d&act.uqos=%d&act.rtt=%d&act.rttmax=%d"
               "&act.rttavg=%d&act.maxpause=%d&act.umaxpause=%d&act.dtesttype=%c%d %s"
               "&act.utesttype=%c%d %s&act.tcpmtu=%d",
               static_cast<long long>(d.speed), static_cast<long long>(u.speed), RoundedQos(d.qos),
               RoundedQos(u.qos), r.rtt, r.rtt_max, r.rtt_avg, d.max_pause, u.max_pause, 's',
               Sessions(d), "", 's', Sessions(u), "", mtu);
  // Each block gets its own concurrency and forced idle, both printed as whole.tenth.
  const int32_t dc = Concurrency(r, d), df = ForcedIdle(r, d);
  const int32_t uc = Concurrency(r, u), uf = ForcedIdle(r, u);
  AppendFormat(out,
               "&act.maxroutespeed=%d&act.maxlinespeed=%d&act.concurrenttcp=%d.%d"
               "&act.tcpforcedidle=%d.%d&act.umaxlinespeed=%d&act.uconcurrenttcp=%d.%d"
               "&act.utcpforcedidle=%d.%d",
               r.route_speed, d.line_speed, dc / 10, dc % 10, df / 10, df % 10, u.line_speed,
               uc / 10, uc % 10, uf / 10, uf % 10);
  // Prints one decimal per byte of kEngineVersion, high byte first, so a value of 0x01020304 would
  // print 1.2.3.4.
  AppendFormat(out, "&act.version=%d.%d.%d.%d", static_cast<int>(kEngineVersion >> 24 & 0xFF),
               static_cast<int>(kEngineVersion >> 16 & 0xFF),
               static_cast<int>(kEngineVersion >> 8 & 0xFF),
               static_cast<int>(kEngineVersion & 0xFF));
  AppendFormat(out, "&act.runtime=%u", GetStoredRunTime());
}

bool AppendActPiece1(const SpeedReport& r, std::string* out) {
  // Appends nothing and answers false when neither block holds TCP statistics; upload receive
  // counters come before download transmit counters.
  if (!r.upload.tcp && !r.download.tcp) return false;
  if (r.upload.tcp) AppendReceiveCounters("act.", *r.upload.tcp, out);
  if (r.download.tcp) AppendTransmitCounters("act.", *r.download.tcp, out);
  return true;
}

void AppendTransmitCounters(const char* p, const SpeedReportTcp& tcp, std::string* out) {
  uint32_t c[10] = {};
  // Missing counters stay 0 and extra ones are ignored; the block's MTU closes the group as
  // tcpmtu.
  for (size_t i = 0; i < 10 && i < tcp.counters.size(); ++i) c[i] = tcp.counters[i];
  AppendFormat(out,
               "&%stcptxrtxtmo=%u&%stcptxrtxfast=%u&%stcptxpretx=%u&%stcptxbretx=%u"
               "&%stcptxsndwinclose=%u&%stcptxrcvwinupd=%u&%stcptxrcvacktoomuch=%u"
               "&%stcptxrcvdupack=%u&%stcptxsndprobe=%u&%stcptxpersisttimeo=%u&%stcpmtu=%u",
               p, c[0], p, c[1], p, c[2], p, c[3], p, c[4], p, c[5], p, c[6], p, c[7], p, c[8], p,
               c[9], p, tcp.mtu);
}

void AppendReceiveCounters(const char* p, const SpeedReportTcp& tcp, std::string* out) {
  uint32_t c[14] = {};
  // Same scheme, with 14 receive counters.
  for (size_t i = 0; i < 14 && i < tcp.counters.size(); ++i) c[i] = tcp.counters[i];
  AppendFormat(out,
               "&%stcprxpooo=%u&%stcprxbooo=%u&%stcprxpow=%u&%stcprxbow=%u&%stcprxdop=%u"
               "&%stcprxdob=%u&%stcprxpdp=%u&%stcprxpdb=%u&%stcprxcrcerr=%u&%stcprxboff=%u"
               "&%stcprxts=%u&%stcprxprobe=%u&%stcprxwinzeroup=%u&%stcpbyteslost=%u&%stcpmtu=%u",
               p, c[0], p, c[1], p, c[2], p, c[3], p, c[4], p, c[5], p, c[6], p, c[7], p, c[8], p,
               c[9], p, c[10], p, c[11], p, c[12], p, c[13], p, tcp.mtu);
}

int WriteSpeedReportBody(platform::Stream* stream, const SpeedReport& r, bool quality) {
  int total = 0;
  if (quality) {
    std::vector<Piece> pieces = {[&r](std::string* out) { AppendActPiece0(r, out); }};
    // Piece 1 is added only when a block holds TCP statistics.
    if (r.upload.tcp || r.download.tcp) {
      pieces.push_back([&r](std::string* out) { AppendActPiece1(r, out); });
    }
    total += RunPieces(stream, pieces);
  } else {
    total += RunPieces(stream, {[&r](std::string* out) { AppendSpeedSection(r, out); }});
  }
  // Each section below is its own ReportSection walk with its own buffer, flushed at its own end,
  // and the totals add up in this order.
  total += DetailSections(stream, r);
  total += WriteConsoleSections(stream, nullptr);
  total += PacketDetail(stream, r.download.samples, "\nDownload packet detail\n");
  total += PacketDetail(stream, r.upload.samples, "\nUpload packet detail\n");
  return total;
}

}  // namespace zorvi::engine
