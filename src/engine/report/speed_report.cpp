/*
 * Manages the lifecycle and setters of SpeedReport records. Every public call first checks the
 * pointer against the registry of live test handles and the record's magic, and only then writes
 * fields. Download and upload share SetBlock and SetTcp, which pick their block through a pointer
 * to member. CreateSpeedReport registers a record before resetting it, because ResetSpeedReport
 * refuses any record the registry does not know, and DestroySpeedReport unregisters the record and
 * clears its magic before freeing it.
 */
#include "engine/report/speed_report.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "engine/engine_handle.h"
#include "engine/report/report_text.h"
#include "engine/status_codes.h"

namespace zorvi::engine {
namespace {

// Assigns a default-built block: qos -10, pauses -1, no samples, zero sessions and no TCP
// statistics.
void ResetBlock(SpeedReportBlock* block) {
  *block = SpeedReportBlock{};
}

// The block keeps QoS and pauses in 16 bits: a longer pause is reported as the longest that
// fits, never wrapped into a negative or a short one.
int16_t Narrow(int32_t value) {
  // Example: a 40000 ms pause becomes 32767, and -40000 becomes -32768.
  return static_cast<int16_t>(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX));
}

int SetBlock(SpeedReport* report, SpeedReportBlock SpeedReport::*which, int64_t speed,
             int32_t line_speed, int32_t qos, int32_t max_pause, int32_t average_pause,
             const ReportSample* samples, int count) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  // A zero count with a null array is accepted and empties the samples.
  if (count < 0 || (count > 0 && samples == nullptr)) return kErrInvalidParameter;
  SpeedReportBlock& block = report->*which;
  try {
    // Samples are copied before the scalar fields, so a failed allocation returns with the samples
    // cleared and speed, line speed, QoS and pauses left as they were.
    block.samples.assign(samples, samples + count);
  } catch (const std::bad_alloc&) {
    block.samples.clear();
    return kErrNoResource;
  }
  block.speed = speed;
  block.line_speed = line_speed;
  block.qos = Narrow(qos);
  block.max_pause = Narrow(max_pause);
  block.average_pause = Narrow(average_pause);
  return kErrNone;
}

int SetTcp(SpeedReport* report, SpeedReportBlock SpeedReport::*which, const int32_t* xby,
           const int32_t* xms, int length, uint32_t mtu, const uint32_t* counters,
           size_t counter_count) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  if (length < 0 || (length > 0 && (xby == nullptr || xms == nullptr))) {
    return kErrInvalidParameter;
  }
  SpeedReportBlock& block = report->*which;
  // Dropping the old statistics first and building the new ones in a local means a failed
  // allocation leaves the block with no TCP statistics, never a half-filled set.
  block.tcp.reset();
  try {
    SpeedReportTcp tcp;
    tcp.xby.assign(xby, xby + length);
    tcp.xms.assign(xms, xms + length);
    tcp.mtu = mtu;
    // counter_count comes from the public callers' fixed arrays: 10 entries for download, 14 for
    // upload.
    tcp.counters.assign(counters, counters + counter_count);
    block.tcp = std::move(tcp);
  } catch (const std::bad_alloc&) {
    return kErrNoResource;
  }
  return kErrNone;
}

}  // namespace

bool IsSpeedReport(const SpeedReport* report) {
  // The registry check runs first and && stops there for an unknown pointer, so magic is read only
  // from a registered record.
  return IsLiveTestHandle(const_cast<SpeedReport*>(report), kSpeedReportMagic) &&
         report->magic == kSpeedReportMagic;
}

int CreateSpeedReport(SpeedReport** out) {
  if (out == nullptr) return kErrInvalidParameter;
  *out = nullptr;
  // *out is already null here, so every failure leaves the caller holding null.
  auto* report = new (std::nothrow) SpeedReport();
  if (report == nullptr) return kErrNoResource;
  // Must come before ResetSpeedReport, which answers kErrInvalidHandle for an unregistered record.
  RegisterTestHandle(report, kSpeedReportMagic);
  ResetSpeedReport(report);
  *out = report;
  return kErrNone;
}

int ResetSpeedReport(SpeedReport* report) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  report->rtt_avg = -1;
  report->rtt = -1;
  report->rtt_max = -1;
  report->route_speed = -1;
  ResetBlock(&report->download);
  ResetBlock(&report->upload);
  report->report_id = 0;
  report->test_id = 0;
  report->test_spec_id = 0;
  // Resetting any record also zeroes the process-wide last test id that GetLastReportTestId
  // returns.
  SetLastReportTestId(0);
  return kErrNone;
}

int DestroySpeedReport(SpeedReport* report) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  UnregisterTestHandle(report);
  report->magic = 0;
  delete report;
  return kErrNone;
}

int SetSpeedReportDownload(SpeedReport* report, int64_t speed, int32_t line_speed, int32_t qos,
                           int32_t max_pause, int32_t average_pause, const ReportSample* samples,
                           int count) {
  return SetBlock(report, &SpeedReport::download, speed, line_speed, qos, max_pause, average_pause,
                  samples, count);
}

int SetSpeedReportUpload(SpeedReport* report, int64_t speed, int32_t line_speed, int32_t qos,
                         int32_t max_pause, int32_t average_pause, const ReportSample* samples,
                         int count) {
  return SetBlock(report, &SpeedReport::upload, speed, line_speed, qos, max_pause, average_pause,
                  samples, count);
}

int SetSpeedReportRtt(SpeedReport* report, int32_t rtt, int32_t rtt_max, int32_t rtt_avg,
                      int32_t route_speed) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  report->rtt = rtt;
  report->rtt_max = rtt_max;
  report->rtt_avg = rtt_avg;
  report->route_speed = route_speed;
  return kErrNone;
}

int SetSpeedReportDownloadTcp(SpeedReport* report, const int32_t* xby, const int32_t* xms,
                              int length, uint32_t mtu, const TcpTransmitCounters& counters) {
  return SetTcp(report, &SpeedReport::download, xby, xms, length, mtu, counters.data(),
                counters.size());
}

int SetSpeedReportUploadTcp(SpeedReport* report, const int32_t* xby, const int32_t* xms, int length,
                            uint32_t mtu, const TcpReceiveCounters& counters) {
  return SetTcp(report, &SpeedReport::upload, xby, xms, length, mtu, counters.data(),
                counters.size());
}

int SetSpeedReportSessions(SpeedReport* report, int32_t download_sessions,
                           int32_t upload_sessions) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  report->download.sessions = download_sessions;
  report->upload.sessions = upload_sessions;
  return kErrNone;
}

int SetSpeedReportServer(SpeedReport* report, const char* server) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  // A null server is stored as empty text.
  report->server = server != nullptr ? server : "";
  return kErrNone;
}

int SetSpeedReportTestId(SpeedReport* report, int32_t test_id) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  report->test_id = test_id;
  return kErrNone;
}

int GetSpeedReportTestId(const SpeedReport* report, int32_t* test_id) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  // A null test_id pointer is allowed; the call then only validates the record.
  if (test_id != nullptr) *test_id = report->test_id;
  return kErrNone;
}

int SetSpeedReportTestSpecId(SpeedReport* report, int32_t test_spec_id) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  report->test_spec_id = test_spec_id;
  return kErrNone;
}

int SetSpeedReportProxy(SpeedReport* report, int32_t proxy) {
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  report->proxy = proxy;
  return kErrNone;
}

}  // namespace zorvi::engine
