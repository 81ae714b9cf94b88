/*
 * Builds and posts the VoIP test's report. WriteVoipReportBody passes ReportSection a run of
 * callbacks in a fixed order: the query-string groups made once by AppendVoipGroups (header,
 * figures of each direction that is done, bandwidth, SIP times, ALG text and RTT), the jitter and
 * loss series of each direction with arrays, the console sections, then URL-encoded per-packet
 * tables for upload and download. Each callback appends the piece for its index and returns that
 * piece's length, or -1 once past its last piece. PostVoipReport hands this body to PostReport as
 * the content callback and keeps the answer's report and group ids.
 */
#include "engine/voip/voip_report.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "engine/engine_log.h"
#include "engine/report/console_section.h"
#include "engine/report/report_header.h"
#include "engine/report/report_post.h"
#include "engine/report/report_section.h"
#include "engine/report/report_text.h"

namespace zorvi::engine {
namespace {

// Per-packet values per piece: a few hundred bytes each.
constexpr size_t kSeriesValuesPerPiece = 32;

void AppendDirectionGroup(const VoipTestContext& t, const VoipDirection& d, bool up,
                          std::string* out) {
  const VoipStats& s = d.stats;
  // Worst loss in one window per thousand of the window, printed with one decimal as a per cent: 3
  // lost in a window of 50 give 60, shown as 6.0; with no window size it is 0.
  const uint32_t dist = t.window_packets > 0 ? static_cast<uint32_t>(s.worst_window_lost) * 1000u /
                                                   static_cast<uint32_t>(t.window_packets)
                                             : 0u;
  const int32_t mos = d.mos.load();
  AppendFormat(out,
               up ? "&voip.jitter=%s&voip.maxjitter=%s&voip.loss=%d.%02d&voip.mos=%d.%d"
                    "&voip.updistloss=%u.%u&voip.order=%d.%02d&voip.discards=%d.%02d"
                  : "&voip.djitter=%s&voip.dmaxjitter=%s&voip.dloss=%d.%02d&voip.dmos=%d.%d"
                    "&voip.downdistloss=%u.%u&voip.dorder=%d.%02d&voip.ddiscards=%d.%02d",
               TenthsText(s.avg_jitter).c_str(), TenthsText(s.max_jitter).c_str(), s.loss / 100,
               s.loss % 100, mos / 10, std::abs(mos % 10), dist / 10, dist % 10, s.order / 100,
               s.order % 100, s.discards / 100, s.discards % 100);
}

const char* AlgText(const VoipTestContext& t) {
  // Not asked for, or asked for without a SIP request to check: nothing to say. Asked for, with
  // requests that brought no echo back: the check failed.
  if ((t.flags & kSipAlgFlag) == 0 || t.alg_result == kSipAlgNotRun) return "NA";
  if (t.alg_result < 0) return "Err";
  return t.alg_result != 0 ? "Y" : "N";
}

// The per-packet jitter values in tenths, as the detail series shows them.
std::vector<int64_t> JitterSeries(const VoipTestContext& t, const VoipDirection& d) {
  // The running RFC values are scaled by 10 / 16 into tenths: 160 becomes 100.
  if (t.rfc_jitter != 0) {
    std::vector<int64_t> j16 = RfcJitterRunning(d.sent_times, d.received_times);
    for (int64_t& v : j16) v = v * 10 / 16;
    return j16;
  }
  // The other mode uses the same sum as JitterSamples, and lost packets stay 0.
  std::vector<int64_t> values(d.received_times.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (d.received_times[i] == kVoipLostTime) continue;
    values[i] =
        (static_cast<int64_t>(d.received_times[i]) - d.sent_times[i]) * 10 - d.stats.avg_delay;
  }
  return values;
}

int Series(platform::Stream* stream, const char* key, size_t count,
           const std::function<void(size_t, std::string*)>& value) {
  return ReportSection(
      stream,
      [&](int index, std::string* out, void*) {
        const size_t before = out->size();
        if (index == 0) {
          AppendFormat(out, "&detail.%s=", key);
        } else {
          // Piece 0 opens the key, then piece k carries up to 32 values from (k − 1) × 32, each
          // ending in a comma. Example: 70 values fill pieces 1 to 3 (0–31, 32–63, 64–69), and
          // piece 4 answers -1.
          const size_t first = (static_cast<size_t>(index) - 1) * kSeriesValuesPerPiece;
          if (first >= count) return -1;
          const size_t last = std::min(count, first + kSeriesValuesPerPiece);
          for (size_t i = first; i < last; ++i) value(i, out);
        }
        return static_cast<int>(out->size() - before);
      },
      nullptr);
}

int DirectionSeries(platform::Stream* stream, const VoipTestContext& t, const VoipDirection& d,
                    bool up) {
  if (!d.arrays) return 0;
  const std::vector<int64_t> jitter = JitterSeries(t, d);
  int total = Series(stream, up ? "jtr" : "djtr", jitter.size(), [&](size_t i, std::string* out) {
    *out += TenthsText(jitter[i]);
    out->push_back(',');
  });
  total += Series(stream, up ? "loss" : "dloss", d.received_times.size(),
                  [&](size_t i, std::string* out) {
                    *out += d.received_times[i] == kVoipLostTime ? "y," : "n,";
                  });
  return total;
}

int PacketTable(platform::Stream* stream, const VoipDirection& d, const char* name) {
  if (!d.arrays) return 0;
  const size_t n = std::min(d.received_times.size(), kVoipTablePackets);
  return ReportSection(
      stream,
      [&](int index, std::string* out, void*) {
        // Piece 0 is the heading and piece k the row of packet k − 1, up to kVoipTablePackets
        // rows; the length returned is that of the URL-encoded text.
        if (index < 0 || static_cast<size_t>(index) > n) return -1;
        std::string text;
        if (index == 0) {
          AppendFormat(&text, "\n%s Voip packet detail\n[Id, tSent, tRecd]\n", name);
        } else {
          const size_t i = static_cast<size_t>(index) - 1;
          if (d.received_times[i] == kVoipLostTime) {
            AppendFormat(&text, "%d - - \n", static_cast<int>(i));
          } else {
            AppendFormat(&text, "%d %d %d\n", static_cast<int>(i), d.sent_times[i],
                         d.received_times[i]);
          }
        }
        const size_t before = out->size();
        AppendUrlEncoded(out, text);
        return static_cast<int>(out->size() - before);
      },
      nullptr);
}

}  // namespace

void AppendVoipGroups(const VoipTestContext& t, std::string* out) {
  BuildReportHeader(out, nullptr, "voip", t.server.host.c_str(), t.test_spec_id, t.group_id.load(),
                    t.sid.empty() ? nullptr : t.sid.c_str(), t.proxy_flag);
  if (t.upstream.done.load() != 0) AppendDirectionGroup(t, t.upstream, true, out);
  if (t.downstream.done.load() != 0) AppendDirectionGroup(t, t.downstream, false, out);
  // 40 bytes are added to each packet's payload: 160 bytes at 50 pps give 200 × 8 × 50 = 80000.
  const int64_t bandwidth =
      static_cast<int64_t>(t.packets_per_second) * (t.bytes_per_packet + 40) * 8;
  AppendFormat(out,
               "&voip.bandwidth=%lld&voip.register=%d&voip.invite=%d&voip.bye=%d"
               "&voip.sipalgfw=%s",
               static_cast<long long>(bandwidth), t.register_result, t.invite_result, t.bye_result,
               AlgText(t));
  if (t.rtt.present && !t.rtt.samples.empty()) {
    // Minimum as a per cent of maximum: 20 and 25 give 80; a maximum below 1 gives -1 rather than
    // a division by zero.
    const int32_t consistency =
        t.rtt.max < 1 ? -1
                      : static_cast<int32_t>(static_cast<int64_t>(t.rtt.min) * 100 / t.rtt.max);
    AppendFormat(out, "&voip.rttmin=%d&voip.rttmax=%d&voip.rttavg=%d&voip.rttconsistency=%d",
                 t.rtt.min, t.rtt.max, t.rtt.average, consistency);
  }
}

int WriteVoipReportBody(platform::Stream* stream, const VoipTestContext& t) {
  // The groups are made once per walk from values that no longer change.
  std::string groups;
  AppendVoipGroups(t, &groups);
  int total = ReportSection(
      stream,
      [&groups](int index, std::string* out, void*) {
        // The groups form a single piece: index 0 carries them and any other index ends the
        // section.
        if (index != 0) return -1;
        *out += groups;
        return static_cast<int>(groups.size());
      },
      nullptr);
  total += DirectionSeries(stream, t, t.upstream, true);
  total += DirectionSeries(stream, t, t.downstream, false);
  total += WriteConsoleSections(stream, nullptr);
  total += PacketTable(stream, t.upstream, "Upload");
  total += PacketTable(stream, t.downstream, "Download");
  return total;
}

int PostVoipReport(VoipTestContext& t) {
  int32_t report_id = -1;
  int32_t group_id = -1;
  HttpContentCallback content = [&t](platform::Stream* stream, void*) {
    return WriteVoipReportBody(stream, t);
  };
  // The report text's start stays where it is: the page's audit text, fetched after this post,
  // is then the whole test's log, as with every other test, not the one line written after it.
  const int status = PostReport(t.report_server.get(), "VoIP", content,
                                ReportAnswerCallback(&report_id, &group_id), nullptr, nullptr, 0);
  // The answer's ids are stored only when PostReport returns nonzero; otherwise the context keeps
  // the ids it had.
  if (status != 0) {
    t.report_id = report_id;
    t.group_id = group_id;
  }
  return status;
}

}  // namespace zorvi::engine
