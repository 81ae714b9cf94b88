#include "testserver/control/http_service.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/decimal.h"
#include "testserver/control/plimsek_answers.h"
#include "testserver/control/report_page.h"
#include "testserver/store/report_fields.h"

namespace zorvi::testserver {
namespace {

constexpr size_t kMaxUid = 64;
constexpr size_t kInspectLimit = 1000;

bool IsUidChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Answers that a browser page fetches must not come from its cache: each ticket and
// configuration is fresh.
HttpResponse Fresh(std::string body) {
  HttpResponse response = HttpResponse::Text(200, std::move(body));
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

bool ViaProxy(const HttpRequest& request) {
  return request.absolute_form || request.Header("Via") != nullptr ||
         request.Header("X-Forwarded-For") != nullptr || request.Header("Forwarded") != nullptr;
}

// "<key>=<id>" from a query; 0 when absent or not a number.
int64_t QueryId(std::string_view query, std::string_view key) {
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

int64_t AfterId(std::string_view query) {
  return QueryId(query, "after");
}

HttpResponse Json(const nlohmann::json& value) {
  // Stored texts come from the network and need not be UTF-8; replace what is not.
  HttpResponse response = HttpResponse::Text(
      200, value.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  response.content_type = "application/json";
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace

std::string UidCookie(const HttpRequest& request) {
  const std::string* cookie = request.Header("Cookie");
  if (cookie == nullptr) return "";
  std::string_view rest = *cookie;
  while (!rest.empty()) {
    size_t semicolon = rest.find(';');
    std::string_view item = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.substr(0, 4) != "uid=") continue;
    std::string_view value = item.substr(4);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.empty() || value.size() > kMaxUid) return "";
    for (char c : value) {
      if (!IsUidChar(c)) return "";
    }
    return std::string(value);
  }
  return "";
}

HttpService::HttpService(const ServerSettings& settings, ReportStore& store)
    : settings_(settings),
      store_(store),
      files_(settings.files_dir),
      web_(settings.web_dir),
      ticket_(settings.ticket),
      random_(std::random_device{}()) {}

void HttpService::AddRoutes(Router* router) {
  router->Add(std::string(kConfigPath), kGet, [this](const HttpRequest& r) { return Config(r); });
  router->Add(std::string(kPasswordPath), kGet,
              [this](const HttpRequest&) { return Fresh(BuildPasswordAnswer(settings_)); });
  router->Add(std::string(kCapsPath), kGet,
              [this](const HttpRequest&) { return Fresh(BuildCapsAnswer(settings_)); });
  router->Add(std::string(kTicketPath), kGet, [this](const HttpRequest& r) { return Ticket(r); });
  router->AddPrefix(std::string(kTicketPath) + "/", kGet,
                    [this](const HttpRequest& r) { return Ticket(r); });
  router->Add(std::string(kReportPath), kPost, [this](const HttpRequest& r) { return Report(r); });
  router->Add(std::string(kLogUploadPath), kGet,
              [this](const HttpRequest& r) { return LogUpload(r); });
  router->Add(std::string(kInspectReportsPath), kGet,
              [this](const HttpRequest& r) { return InspectReports(r); });
  router->Add(std::string(kInspectLogPath), kGet,
              [this](const HttpRequest& r) { return InspectLog(r); });
  router->AddPrefix(std::string(kPlimsekPrefix), kGet,
                    [this](const HttpRequest& r) { return File(r); });
  router->Add(std::string(kInspectReportPagePath), kGet,
              [this](const HttpRequest& r) { return InspectReportPage(r); });
  if (!settings_.web_dir.empty()) {
    // The longest prefix wins, so every path above keeps its own handler.
    router->AddPrefix("/", kGet, [this](const HttpRequest& r) {
      return web_.Serve(std::string_view(r.path).substr(1));
    });
    return;
  }
  router->Add("/", kGet, [](const HttpRequest&) {
    HttpResponse response = HttpResponse::Text(302, "see /plimsek/\n");
    response.headers.emplace_back("Location", std::string(kPlimsekPrefix));
    return response;
  });
}

void HttpService::SetTicket(const TicketSettings& ticket) {
  MutexLock lock(&mutex_);
  ticket_ = ticket;
}

TicketSettings HttpService::ticket() const {
  MutexLock lock(&mutex_);
  return ticket_;
}

std::string HttpService::NewUid() {
  uint64_t value;
  {
    MutexLock lock(&mutex_);
    value = random_();
  }
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}

HttpResponse HttpService::Config(const HttpRequest& request) {
  if (on_configuration_) on_configuration_(request.peer_address);
  HttpResponse response = Fresh(BuildConfigAnswer(settings_, request.peer_address));
  // A client that already has an identity keeps it, so that its requests can be told apart.
  std::string uid = UidCookie(request);
  if (uid.empty()) uid = NewUid();
  response.headers.emplace_back("Set-Cookie", "uid=" + uid + "; Path=/");
  return response;
}

HttpResponse HttpService::Ticket(const HttpRequest& request) {
  TicketSettings ticket = this->ticket();
  uint32_t number = ticket.refuse ? 0 : tickets_issued_.fetch_add(1) + 1;
  return Fresh(BuildTicketAnswer(ticket, number, ViaProxy(request)));
}

HttpResponse HttpService::Report(const HttpRequest& request) {
  if (request.body.empty()) return HttpResponse::Text(400, "empty report\n");
  ReportFields fields = ParseReportFields(request.body);
  NewReport report{request.peer_address, UidCookie(request), fields.plugin,
                   fields.sid,           fields.test_id,     request.body};
  ReportIds ids;
  std::string error;
  if (!store_.AddReport(report, &ids, &error)) {
    return HttpResponse::Text(500, "report not stored: " + error + "\n");
  }
  return Fresh(BuildReportAnswer(ids.report_id, ids.test_id));
}

HttpResponse HttpService::LogUpload(const HttpRequest& request) {
  // The agent sends the message raw, so it is stored exactly as it arrived.
  std::string error;
  if (!store_.AddLogMessage(request.peer_address, request.query, &error)) {
    return HttpResponse::Text(500, "message not stored: " + error + "\n");
  }
  return Fresh("OK");
}

HttpResponse HttpService::InspectReports(const HttpRequest& request) const {
  nlohmann::json list = nlohmann::json::array();
  for (const StoredReport& report : store_.Reports(AfterId(request.query), kInspectLimit)) {
    list.push_back({{"id", report.id},
                    {"received_ms", report.received_ms},
                    {"client", report.client},
                    {"uid", report.uid},
                    {"plugin", report.plugin},
                    {"sid", report.sid},
                    {"testid", report.test_id},
                    {"body", report.body}});
  }
  return Json(list);
}

HttpResponse HttpService::InspectLog(const HttpRequest& request) const {
  nlohmann::json list = nlohmann::json::array();
  for (const StoredLogMessage& message :
       store_.LogMessages(AfterId(request.query), kInspectLimit)) {
    list.push_back({{"id", message.id},
                    {"received_ms", message.received_ms},
                    {"client", message.client},
                    {"message", message.message}});
  }
  return Json(list);
}

HttpResponse HttpService::InspectReportPage(const HttpRequest& request) const {
  const int64_t id = QueryId(request.query, "id");
  std::vector<StoredReport> found =
      id > 0 ? store_.Reports(id - 1, 1) : std::vector<StoredReport>{};
  if (found.empty() || found.front().id != id) {
    HttpResponse response = HttpResponse::Text(404, "no report " + std::to_string(id) + "\n");
    return response;
  }
  HttpResponse response = HttpResponse::Text(200, ReportPageHtml(found.front()));
  response.content_type = "text/html; charset=utf-8";
  response.headers.emplace_back("Cache-Control", "no-store");
  // The page shows texts that came from the network: nothing in it may run.
  response.headers.emplace_back("Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'");
  return response;
}

HttpResponse HttpService::File(const HttpRequest& request) const {
  return files_.Serve(std::string_view(request.path).substr(kPlimsekPrefix.size()));
}

}  // namespace zorvi::testserver
