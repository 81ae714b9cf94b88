// What the store holds, for operators, scripts and tests: served on the admin listener only,
// since it shows client addresses, uid cookies and whole reports.
//
//   GET /inspect/reports?after=<id>[&testid=<id>]   stored reports as JSON (one test's with testid)
//   GET /inspect/zorvilog?after=<id>                stored log uploads as JSON
//   GET /inspect/report?id=<id>                     one stored report as an HTML page (for people)
//
// With a PostgreSQL store every server of the fleet shows every server's rows; each carries
// the name of the server that stored it ("server").
//
// Ownership: borrows the store, which must outlive it. Thread safety: handlers run on many
// connection threads at once. Failure: every answer is an HTTP status.
#pragma once

#include <string_view>

#include "testserver/http/http_router.h"
#include "testserver/store/report_store.h"

namespace zorvi::testserver {

inline constexpr std::string_view kInspectReportsPath = "/inspect/reports";
inline constexpr std::string_view kInspectLogPath = "/inspect/zorvilog";
inline constexpr std::string_view kInspectReportPagePath = "/inspect/report";

class InspectService {
 public:
  explicit InspectService(const ReportStore& store) : store_(store) {}

  HttpResponse Reports(const HttpRequest& request) const;
  HttpResponse LogMessages(const HttpRequest& request) const;
  HttpResponse ReportPage(const HttpRequest& request) const;

 private:
  const ReportStore& store_;
};

}  // namespace zorvi::testserver
