/*
 * Posts a SpeedReport through one shared routine; the two public calls differ only in whether the
 * act or the speed section is written. The body comes from a callback that writes the whole report
 * on each call, a null stream meaning measure only.
 */
#include "engine/report/speed_report_send.h"

#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/report/report_header.h"
#include "engine/report/report_post.h"
#include "engine/report/speed_report_sections.h"
#include "engine/status_codes.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

int Send(SpeedReport* report, const char* server, const char* sid, int32_t* report_id,
         bool quality) {
  LogWrite("\nSending report to server\n");
  const uint32_t start = platform::TimeGetTime();
  LogMarkReportEnd();
  if (!IsSpeedReport(report)) return kErrInvalidHandle;
  report->sid = sid != nullptr ? sid : MakeReportSid();
  // Refreshing only on the measuring pass keeps the statistics the same in both passes, so the
  // measured length matches the bytes written.
  HttpContentCallback content = [report, quality](platform::Stream* stream, void*) {
    // The act group's network statistics are taken once, before the body is measured.
    if (quality && stream == nullptr) RefreshNetworkStatistics();
    return WriteSpeedReportBody(stream, *report, quality);
  };
  const int status =
      HttpPost(server, kReportPath, content,
               ReportAnswerCallback(&report->report_id, &report->test_id), report, nullptr);
  // Any status outside 2xx, a failed connection included, leaves -1 while the call still returns
  // kErrNone.
  int32_t id = -1;
  if (status >= 200 && status <= 299) {
    id = report->report_id;
    LogPrintf("Report sent OK after %dms. Id=%d\n",
              static_cast<int>(platform::TimeGetTime() - start), id);
  }
  if (report_id != nullptr) *report_id = id;
  return kErrNone;
}

}  // namespace

int SendSpeedTestReport(SpeedReport* report, const char* server, const char* sid,
                        int32_t* report_id) {
  return Send(report, server, sid, report_id, false);
}

int SendQualityTestReport(SpeedReport* report, const char* server, const char* sid,
                          int32_t* report_id) {
  return Send(report, server, sid, report_id, true);
}

}  // namespace zorvi::engine
