/*
 * Answers an agent's and a test page's HTTP requests on the routes AddRoutes registers. A
 * configuration or a granted ticket marks the peer address as awaiting a report, a stored report
 * clears it, and the drain flag stops both new marks and new tickets. Reports and log messages go
 * to the borrowed store, and a store refusal becomes either a 503 closed without an answer or a
 * final 500. The ticket settings and the uid generator share one mutex; the ticket counter and the
 * drain flag are atomics.
 */
#include "testserver/control/http_service.h"

#include <cstdio>

#include "testserver/common/client_address.h"
#include "testserver/control/plimsek_answers.h"
#include "testserver/http/request_log.h"
#include "testserver/store/report_fields.h"

namespace zorvi::testserver {
namespace {

// A cookie value longer than this is discarded whole, not cut.
constexpr size_t kMaxUid = 64;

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

// Either the absolute-form target or any one of the three forwarding headers is enough; the ticket
// answer carries the result.
bool ViaProxy(const HttpRequest& request) {
  return request.absolute_form || request.Header("Via") != nullptr ||
         request.Header("X-Forwarded-For") != nullptr || request.Header("Forwarded") != nullptr;
}

// What the store said, as the client is to hear it.
HttpResponse StoreRefusal(StoreResult result, const std::string& what, const std::string& error) {
  // The 503 is marked to close without an answer, so the agent posts again later. The log note
  // keeps the store's own error.
  if (result == StoreResult::kUnavailable) {
    HttpResponse response = HttpResponse::Text(503, "");
    response.close_unanswered = true;
    response.log_note = std::string(kStoreUnavailable) + ": " + error;
    return response;
  }
  // Any other failure gets a final 500 that names what was lost and why.
  HttpResponse response = HttpResponse::Text(500, what + " not stored: " + error + "\n");
  response.log_note = "store failed";
  return response;
}

}  // namespace

// Splits the header on ';' and drops leading spaces of each item and trailing spaces of the value.
// The first item that starts with "uid=" decides, so a valid uid after a bad one is never used.
// Example: "a=1; uid=ab-9 " gives "ab-9".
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
    // Empty, longer than 64, or holding any other character: no uid, and Config then hands out a
    // fresh one.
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
  router->AddPrefix(std::string(kPlimsekPrefix), kGet,
                    [this](const HttpRequest& r) { return File(r); });
  // A web directory takes the catch-all prefix "/", including "/" itself, so the redirect below is
  // not added.
  if (!settings_.web_dir.empty()) {
    // The longest prefix wins, so every path above keeps its own handler.
    router->AddPrefix("/", kGet, [this](const HttpRequest& r) {
      // The leading '/' is dropped so the file service sees a path relative to its root.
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

// Only the draw from the shared generator is under the mutex. The 64 bits become 16 zero-padded
// lowercase hexadecimal digits, e.g. 0x2a gives "000000000000002a".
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
  // The observer runs before the answer is built, so the address is known to it before the client
  // can act on the configuration.
  if (on_configuration_) on_configuration_(request.peer_address);
  // Once the drain has begun, a configuration adds no client to wait for.
  if (!draining_.load()) awaited_.Began(request.peer_address);
  HttpResponse response = Fresh(BuildConfigAnswer(settings_, request.peer_address));
  // A client that already has an identity keeps it, so that its requests can be told apart.
  std::string uid = UidCookie(request);
  if (uid.empty()) uid = NewUid();
  response.headers.emplace_back("Set-Cookie", "uid=" + uid + "; Path=/");
  return response;
}

HttpResponse HttpService::Ticket(const HttpRequest& request) {
  // The copy is taken under the mutex, so a concurrent SetTicket changes whole answers, never half
  // of one.
  TicketSettings ticket = this->ticket();
  const bool draining = draining_.load();
  ticket.refuse = ticket.refuse || draining;
  // A refused ticket takes no number, so granted ones count 1, 2, 3 even with refusals between
  // them. fetch_add returns the old value, hence the +1.
  uint32_t number = ticket.refuse ? 0 : tickets_issued_.fetch_add(1) + 1;
  if (!ticket.refuse) awaited_.Began(request.peer_address);
  HttpResponse response = Fresh(BuildTicketAnswer(ticket, number, ViaProxy(request)));
  if (ticket.refuse) {
    response.log_note = std::string(draining ? kTicketRefusedDraining : kTicketRefused);
  }
  return response;
}

std::string HttpService::ClientAddress(const HttpRequest& request) const {
  return settings_.redact_client_ip ? RedactClientAddress(request.peer_address)
                                    : request.peer_address;
}

HttpResponse HttpService::Report(const HttpRequest& request) {
  // An empty body is refused before parsing and nothing is stored.
  if (request.body.empty()) return HttpResponse::Text(400, "empty report\n");
  ReportFields fields = ParseReportFields(request.body);
  // The body is stored whole (with addresses redacted when the settings ask); the parsed fields
  // only index it, and the uid comes from the cookie.
  NewReport report{ClientAddress(request),
                   UidCookie(request),
                   fields.plugin,
                   fields.sid,
                   fields.test_id,
                   settings_.redact_client_ip ? RedactReportAddress(request.body) : request.body};
  ReportIds ids;
  std::string error;
  const StoreResult result = store_.AddReport(report, &ids, &error);
  if (result != StoreResult::kStored) return StoreRefusal(result, "report", error);
  // Only a stored report ends the wait, so a refused one leaves the client awaited while the agent
  // retries.
  awaited_.Reported(request.peer_address);
  if (settings_.events != nullptr) settings_.events->ReportStored(fields.plugin);
  return Fresh(BuildReportAnswer(ids.report_id, ids.test_id));
}

HttpResponse HttpService::LogUpload(const HttpRequest& request) {
  // The agent sends the message raw, so it is stored exactly as it arrived.
  std::string error;
  // The query text is stored with no percent decoding.
  const StoreResult result = store_.AddLogMessage(ClientAddress(request), request.query, &error);
  if (result != StoreResult::kStored) return StoreRefusal(result, "message", error);
  return Fresh("OK");
}

HttpResponse HttpService::File(const HttpRequest& request) const {
  // The "/plimsek/" prefix is cut off, so the files directory is addressed relative to its root.
  return files_.Serve(std::string_view(request.path).substr(kPlimsekPrefix.size()));
}

}  // namespace zorvi::testserver
