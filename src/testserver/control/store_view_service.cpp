/*
 * Turns the report store's contents into HTTP answers for inspection: two JSON listings, one of
 * reports and one of log uploads, and one HTML page per report. Each handler reads its numbers
 * from the request's query with QueryId and asks the borrowed store for rows. It then builds a
 * response marked not to be cached. Each listing asks the store for at most kInspectLimit rows per
 * request.
 */
#include "testserver/control/store_view_service.h"

#include <nlohmann/json.hpp>

#include "base/decimal.h"
#include "testserver/control/report_page.h"

namespace zorvi::testserver {
namespace {

// The row limit passed to the store for each listing request.
constexpr size_t kInspectLimit = 1000;

// "<key>=<id>" from a query; 0 when absent or not a number.
int64_t QueryId(std::string_view query, std::string_view key) {
  // The query is split on '&', and the first item that is exactly key followed by '=' decides the
  // result. For "after=12&testid=4" with key "testid", the first item fails the prefix test and
  // the second yields 4. "testids=4" and a bare "testid" are skipped, and "testid=x" gives 0
  // because parsing fails.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.size() <= key.size() || item.substr(0, key.size()) != key || item[key.size()] != '=') {
      continue;
    }
    return ParseDecimal<int64_t>(item.substr(key.size() + 1), kDigitsOnly).value_or(0);
  }
  return 0;
}

// The JSON is indented by one space per level. ensure_ascii is off, so valid non-ASCII text stays
// as it is instead of being escaped.
HttpResponse Json(const nlohmann::json& value) {
  // Stored texts come from the network and need not be UTF-8; replace what is not.
  HttpResponse response = HttpResponse::Text(
      200, value.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  response.content_type = "application/json";
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace

HttpResponse InspectService::Reports(const HttpRequest& request) const {
  nlohmann::json list = nlohmann::json::array();
  // The fields are the after id, the row limit and the test id. An absent testid arrives as 0,
  // just like an absent after.
  const ReportQuery query{QueryId(request.query, "after"), kInspectLimit,
                          QueryId(request.query, "testid")};
  for (const StoredReport& report : store_.Reports(query)) {
    list.push_back({{"id", report.id},
                    {"received_ms", report.received_ms},
                    {"server", report.server},
                    {"client", report.client},
                    {"uid", report.uid},
                    {"plugin", report.plugin},
                    {"sid", report.sid},
                    {"testid", report.test_id},
                    {"body", report.body}});
  }
  return Json(list);
}

HttpResponse InspectService::LogMessages(const HttpRequest& request) const {
  nlohmann::json list = nlohmann::json::array();
  for (const StoredLogMessage& message :
       store_.LogMessages(QueryId(request.query, "after"), kInspectLimit)) {
    list.push_back({{"id", message.id},
                    {"received_ms", message.received_ms},
                    {"server", message.server},
                    {"client", message.client},
                    {"message", message.message}});
  }
  return Json(list);
}

HttpResponse InspectService::ReportPage(const HttpRequest& request) const {
  // An id of 0 or below, including one that is absent or unparsable, skips the store and ends in
  // 404.
  const int64_t id = QueryId(request.query, "id");
  // The store is called with id - 1 and a limit of one. The id comparison below turns any row
  // other than this exact id into a 404.
  std::vector<StoredReport> found =
      id > 0 ? store_.Reports(id - 1, 1) : std::vector<StoredReport>{};
  if (found.empty() || found.front().id != id) {
    return HttpResponse::Text(404, "no report " + std::to_string(id) + "\n");
  }
  HttpResponse response = HttpResponse::Text(200, ReportPageHtml(found.front()));
  // The page carries its own charset, since stored texts are shown as they are after escaping.
  response.content_type = "text/html; charset=utf-8";
  response.headers.emplace_back("Cache-Control", "no-store");
  // The page shows texts that came from the network: nothing in it may run.
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'");
  return response;
}

}  // namespace zorvi::testserver
