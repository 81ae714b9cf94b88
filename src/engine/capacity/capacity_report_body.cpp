// The capacity report's body and its posting.
#include <cinttypes>
#include <functional>

#include "engine/capacity/capacity_report.h"
#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/report/console_section.h"
#include "engine/report/report_header.h"
#include "engine/report/report_post.h"
#include "engine/report/report_section.h"
#include "engine/report/report_text.h"
#include "engine/status_codes.h"

namespace zorvi::engine {
namespace {

// A rate in bytes per second as the detail series write it: bits shifted right by 3, read as
// an unsigned 32-bit value when negative (a measured -1 reads 536870911).
unsigned long long ShiftedRate(int64_t bits_per_second) {
  if (bits_per_second < 0) return static_cast<uint32_t>(bits_per_second) >> 3;
  // 8000000 bits per second is written as 1000000.
  return static_cast<unsigned long long>(bits_per_second) >> 3;
}

void AppendSummary(const CapacityReport& r, std::string* out) {
  BuildReportHeader(out, nullptr, "capacity", r.has_server ? r.server_name.c_str() : "",
                    r.test_spec_id, r.group_id, r.sid.c_str(), r.proxy);
  const CapacityDirectionBlock& d = r.downstream;
  const CapacityDirectionBlock& u = r.upstream;
  // A direction whose capacity is 0 or below (-1 when unset) adds no summary fields.
  if (d.capacity_kbps > 0) {
    AppendFormat(out, "&capacity.dcapacity=%lld&capacity.dpackets=%u&capacity.dmaxbandwidth=%lld",
                 static_cast<long long>(d.capacity_kbps) * 1000,
                 static_cast<uint32_t>(d.packets_per_second),
                 static_cast<long long>(d.max_bandwidth));
  }
  if (u.capacity_kbps > 0) {
    AppendFormat(out, "&capacity.ucapacity=%lld&capacity.upackets=%u&capacity.umaxbandwidth=%lld",
                 static_cast<long long>(u.capacity_kbps) * 1000,
                 static_cast<uint32_t>(u.packets_per_second),
                 static_cast<long long>(u.max_bandwidth));
  }
  // The downstream values win when set; otherwise the upstream ones are used even if they are
  // still -1.
  const int32_t size = d.packet_size > 0 ? d.packet_size : u.packet_size;
  const int32_t qos = d.qos >= 0 ? d.qos : u.qos;
  // QoS goes from tenths to whole per cent, rounded: 47 gives 5 and 44 gives 4. An unset -1 gives
  // (−1+5)/10 = 0.
  AppendFormat(out, "&capacity.packetsize=%u&capacity.qos=%d", static_cast<uint32_t>(size),
               (qos + 5) / 10);
}

// One section whose piece i is entry(i, out), for i below count.
int Series(platform::Stream* stream, size_t count,
           const std::function<void(size_t, std::string*)>& entry) {
  // The callback answers -1 for any index outside 0..count-1, and otherwise the number of bytes
  // entry appended for that piece.
  return ReportSection(
      stream,
      [&](int index, std::string* out, void*) {
        if (index < 0 || static_cast<size_t>(index) >= count) return -1;
        const size_t before = out->size();
        entry(static_cast<size_t>(index), out);
        return static_cast<int>(out->size() - before);
      },
      nullptr);
}

int DirectionSeries(platform::Stream* stream, const CapacityDirectionBlock& b, char letter) {
  int total = 0;
  const size_t cycles = b.attempted.size();
  // The cycle series are written only when there are attempted rates. Shorter achieved and loss
  // arrays are padded with -1 and 0 so all three series have the same length.
  if (cycles > 0) {
    total += Series(stream, cycles, [&](size_t i, std::string* out) {
      if (i == 0) {
        AppendFormat(out, "&detail.packetsize=%d", b.packet_size);
        AppendFormat(out, "&detail.%c%s=", letter, "tg");
      } else {
        *out += ',';
      }
      // An attempted 4000000 bits per second is written as 500000.
      AppendFormat(out, "%llu", ShiftedRate(b.attempted[i]));
    });
    total += Series(stream, cycles, [&](size_t i, std::string* out) {
      if (i == 0) {
        AppendFormat(out, "&detail.%c%s=", letter, "ac");
      } else {
        *out += ',';
      }
      // A missing measured rate is written as the shifted -1, that is 536870911.
      AppendFormat(out, "%llu", ShiftedRate(i < b.achieved.size() ? b.achieved[i] : -1));
    });
    total += Series(stream, cycles, [&](size_t i, std::string* out) {
      if (i == 0) {
        AppendFormat(out, "&detail.%c%s=", letter, "lo");
      } else {
        *out += ',';
      }
      int32_t loss = i < b.loss.size() ? b.loss[i] : 0;
      if (loss / 100 < 0) loss = 0;
      // 1234 hundredths is written as "12.34" and 5 as "0.05".
      AppendFormat(out, "%d.%02d", loss / 100, loss % 100);
    });
  }
  const std::vector<PacketRecord>& records = b.packet_records;
  total += Series(stream, records.size(), [&](size_t i, std::string* out) {
    if (i == 0) AppendFormat(out, "&detail.%s=", letter == 'd' ? "dms" : "ums");
    // Records with zero bytes are skipped, and each written value carries a trailing comma. The
    // time and byte series therefore skip the same records and stay aligned.
    if (records[i].bytes != 0) AppendFormat(out, "%u,", static_cast<uint32_t>(records[i].time));
  });
  total += Series(stream, records.size(), [&](size_t i, std::string* out) {
    if (i == 0) AppendFormat(out, "&detail.%s=", letter == 'd' ? "dby" : "uby");
    if (records[i].bytes != 0) AppendFormat(out, "%u,", static_cast<uint32_t>(records[i].bytes));
  });
  return total;
}

}  // namespace

int WriteCapacityReportBody(platform::Stream* stream, const CapacityReport& r) {
  // The summary is a one-piece section, so its bytes count toward the same total as the series.
  int total = Series(stream, 1, [&r](size_t, std::string* out) { AppendSummary(r, out); });
  // Each direction's detail is written only when it has packet records, downstream before
  // upstream. A direction with cycles but no records writes none of them.
  if (!r.downstream.packet_records.empty()) total += DirectionSeries(stream, r.downstream, 'd');
  if (!r.upstream.packet_records.empty()) total += DirectionSeries(stream, r.upstream, 'u');
  total += WriteConsoleSections(stream, nullptr);
  return total;
}

int SendCapacityReport(CapacityReport* report, const char* server, const char* sid,
                       int32_t* report_id) {
  if (!IsCapacityReport(report)) return kErrInvalidHandle;
  LogWrite("\nSending report to server\n");
  LogMarkReportEnd();
  // A missing sid is replaced by a generated one before the body is built, because the header
  // reads r.sid.
  report->sid = sid != nullptr ? sid : MakeReportSid();
  // The body is built inside the callback from the report itself, so the report must stay alive
  // for the whole HttpPost.
  HttpContentCallback content = [report](platform::Stream* stream, void*) {
    return WriteCapacityReportBody(stream, *report);
  };
  const int status =
      HttpPost(server != nullptr ? server : "", kReportPath, content,
               ReportAnswerCallback(&report->report_id, &report->group_id), report, nullptr);
  // A non-2xx status gives -1 regardless of what the answer handler stored, and the call still
  // returns 0.
  const int32_t id = status >= 200 && status <= 299 ? report->report_id : -1;
  if (report_id != nullptr) *report_id = id;
  return kErrNone;
}

}  // namespace zorvi::engine
