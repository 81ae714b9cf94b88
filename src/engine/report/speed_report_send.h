// Posting a SpeedReport: SendSpeedTestReport (speed section) and SendQualityTestReport (act
// section, for tests where the server supplied TCP statistics).
//
// Each writes "\nSending report to server\n", fixes the end of the report's log text, takes the
// given sid (or MakeReportSid()), and makes one POST (no retry) to the server text's
// "plimsek/PlimsekServer/report". The answer's "pkzid" and "testid" go to the record's report id
// and test id (ParseReportAnswer). A 2xx answer gives the record's report id and logs
// "Report sent OK after %dms. Id=%d\n"; anything else gives -1.
//
// Ownership: the record stays the caller's. Thread safety: runs on the calling thread, blocks.
// Failure: -3 for a bad record (after the first log line); posting failures return 0 with a
// report id of -1.
#pragma once

#include <cstdint>

#include "engine/report/speed_report.h"

namespace zorvi::engine {

int SendSpeedTestReport(SpeedReport* report, const char* server, const char* sid,
                        int32_t* report_id);
int SendQualityTestReport(SpeedReport* report, const char* server, const char* sid,
                          int32_t* report_id);

}  // namespace zorvi::engine
