/*
 * Serves the admin listener's routes on a Router. Each route is wrapped by Guarded, so when a
 * token is set, a request without the matching bearer token gets 401 before its handler runs.
 * Health answers a fixed text. Readiness asks the Readiness callback and answers 503 with its
 * reason when the reason is non-empty. Metrics renders the borrowed ServerMetrics, and the
 * inspection paths go to the borrowed InspectService. Every answer built through Plain carries
 * Cache-Control: no-store, so no proxy or client keeps a stale status.
 */
#include "testserver/admin/admin_service.h"

#include <strings.h>

namespace zorvi::testserver {
namespace {

HttpResponse Plain(int status, std::string body) {
  HttpResponse response = HttpResponse::Text(status, std::move(body));
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace

// Needs the scheme word "Bearer " in any letter case, so the value must have at least 7
// characters, then trims blanks on both sides of the rest. For example, "bearer  abc " gives
// "abc". A null header pointer, as for a request without Authorization, is a plain mismatch.
bool BearerTokenMatches(const std::string* authorization, const std::string& token) {
  if (authorization == nullptr || authorization->size() < 7 ||
      strncasecmp(authorization->c_str(), "Bearer ", 7) != 0) {
    return false;
  }
  std::string_view given = std::string_view(*authorization).substr(7);
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  // Every byte is looked at whatever differs, so the time does not tell how much matched.
  unsigned char difference = given.size() == token.size() ? 0 : 1;
  // The loop runs over the token's length and reads NUL past the end of a shorter given value. A
  // length mismatch alone still fails through the initial 1, whatever the bytes compare to.
  for (size_t i = 0; i < token.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(g ^ token[i]);
  }
  return difference == 0;
}

AdminService::AdminService(std::string token, ServerMetrics& metrics, const InspectService& inspect,
                           Readiness readiness)
    : token_(std::move(token)),
      metrics_(metrics),
      inspect_(inspect),
      readiness_(std::move(readiness)) {}

Handler AdminService::Guarded(Handler handler) const {
  // An empty token turns the check off: the handler is returned as it is, so every path answers
  // without Authorization.
  if (token_.empty()) return handler;
  // The wrapper captures this, so the AdminService must outlive the router that holds these
  // handlers.
  return [this, handler = std::move(handler)](const HttpRequest& request) {
    // Any failed match, including a missing header, gets the same 401 with a challenge header and
    // a log note, never the handler's answer.
    if (!BearerTokenMatches(request.Header("Authorization"), token_)) {
      HttpResponse response = Plain(401, "a bearer token is required\n");
      response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"plimsek-server\"");
      response.log_note = "no valid token";
      return response;
    }
    return handler(request);
  };
}

void AdminService::AddRoutes(Router* router) {
  router->Add(std::string(kMetricsPath), kGet, Guarded([this](const HttpRequest&) {
                HttpResponse response = Plain(200, metrics_.Text());
                response.content_type = "text/plain; version=0.0.4; charset=utf-8";
                return response;
              }));
  router->Add(std::string(kHealthPath), kGet,
              Guarded([](const HttpRequest&) { return Plain(200, "ok\n"); }));
  router->Add(std::string(kReadyPath), kGet, Guarded([this](const HttpRequest&) {
                const std::string why = readiness_();
                // The Readiness callback runs on every request, so its reason is current. For
                // example, "draining" gives 503 with "not ready: draining\n".
                return why.empty() ? Plain(200, "ready\n") : Plain(503, "not ready: " + why + "\n");
              }));
  router->Add(std::string(kInspectReportsPath), kGet,
              Guarded([this](const HttpRequest& r) { return inspect_.Reports(r); }));
  router->Add(std::string(kInspectLogPath), kGet,
              Guarded([this](const HttpRequest& r) { return inspect_.LogMessages(r); }));
  router->Add(std::string(kInspectReportPagePath), kGet,
              Guarded([this](const HttpRequest& r) { return inspect_.ReportPage(r); }));
  // Anything else is 404 too, but only for a client with the token: without it, 401 tells
  // nothing about which paths exist.
  router->AddPrefix("/", kGet | kPost,
                    Guarded([](const HttpRequest&) { return Plain(404, "not found\n"); }));
}

}  // namespace zorvi::testserver
