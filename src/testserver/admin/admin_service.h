// The admin listener's answers, for the operators of a provider's fleet:
//
//   GET /metrics    Prometheus text (server_metrics.h)
//   GET /healthz    200 "ok" while the process serves at all
//   GET /readyz     200 "ready", or 503 "not ready: <why>" while the server drains or its store
//                   is away, so that a load balancer sends no new tests here
//   GET /inspect/…  what the store holds (store_view_service.h)
//
// With a token every request must carry "Authorization: Bearer <token>"; any other gets 401.
// The token is compared in constant time.
//
// Ownership: borrows the metrics, the inspection service and the readiness source, which must
// outlive it. Thread safety: handlers run on many connection threads at once. Failure: every
// answer is an HTTP status.
#pragma once

#include <functional>
#include <string>

#include "testserver/admin/server_metrics.h"
#include "testserver/control/store_view_service.h"
#include "testserver/http/http_router.h"

namespace zorvi::testserver {

inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kReadyPath = "/readyz";

class AdminService {
 public:
  // Empty when ready; otherwise why not.
  using Readiness = std::function<std::string()>;

  AdminService(std::string token, ServerMetrics& metrics, const InspectService& inspect,
               Readiness readiness);

  void AddRoutes(Router* router);

 private:
  // The handler behind the token check.
  Handler Guarded(Handler handler) const;

  const std::string token_;
  ServerMetrics& metrics_;
  const InspectService& inspect_;
  Readiness readiness_;
};

// Whether an Authorization header value carries exactly this bearer token.
bool BearerTokenMatches(const std::string* authorization, const std::string& token);

}  // namespace zorvi::testserver
