// Posting a report to the test server and reading its answer.
//
// PostReport fixes the end of the engine-log text the report carries and stores the run time
// reports send; then, only when the server's configuration is at hand and its address is valid,
// writes "\nPosting %s Test results to %s, port %d\n" and POSTs the body to
// "plimsek/PlimsekServer/report", trying again while no response arrives, four attempts in
// all: "Report sent after %ums (%d tries remaining)\n" or "Failed to send report\n". With
// move_start the next report's log text starts after this one.
//
// ParseReportAnswer reads the server's answer: "pkzid=" followed by a digit gives the report
// id, "testid=" after it the test id (also the process-wide last test id); each is kept only
// when non-zero, and both outputs start at -1. The answer is written to the engine log, and the
// report options' test id becomes the last number read (test id, else report id, else 0).
//
// Ownership: config, callbacks, user and options are the caller's; options travel to the body
// callback as HttpResponse::extra. Thread safety: runs on the calling thread and blocks.
// Failure: status 0 when nothing was posted or no response arrived.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/net/http_response.h"
#include "engine/report/report_header.h"
#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

inline constexpr const char* kReportPath = "plimsek/PlimsekServer/report";
inline constexpr int kReportAttempts = 4;

int PostReport(ServerConfig* config, const char* test_name, const HttpContentCallback& content,
               const HttpBodyCallback& body, void* user, ReportOptions* options, int move_start);
// PostReport with move_start 1.
int PostReportDefault(ServerConfig* config, const char* test_name,
                      const HttpContentCallback& content, const HttpBodyCallback& body, void* user,
                      ReportOptions* options);

// Always 1. Outputs and options may be null.
int ParseReportAnswer(std::string_view answer, int32_t* report_id, int32_t* test_id,
                      ReportOptions* options);

// A body callback that runs ParseReportAnswer into the given cells, with the report options
// taken from HttpResponse::extra (may be null). The cells must outlive the request.
HttpBodyCallback ReportAnswerCallback(int32_t* report_id, int32_t* test_id);

}  // namespace zorvi::engine
