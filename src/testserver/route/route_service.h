// plimsek-server's trace service for the route test:
//
//   GET /plimsek/plugin/route/applet/trace?proto=2&url=<address>&dh=<host>&pph=<probes per hop>
//       &pt=<probe time-out ms>&nh=<hop limit>&nhr=<null hops>&ppn=..&nt=<node time-out ms>...
//
// traces from this server towards url with ICMP echo requests (the platform's ICMP service,
// which needs root, CAP_NET_RAW or net.ipv4.ping_group_range) and streams lines as the trace
// goes: "dnstime=<ms>", then "percent=<n>" and "route=<route so far>" about twice a second,
// then the final ones and "eof". The answer has no length (the connection closes after it) and
// is scrambled as "application/octet-stream" unless the settings ask for plain text.
//
// It traces only to the address of the client that asks, or into the prefixes the settings
// allow (403 otherwise); parameters that are not numbers or lie outside the bounds below get
// 400; more traces than the settings allow at once get 503, as does a server without ICMP
// rights. Probes wait min(pt, nt) ms (nt 0: pt); a trace never goes beyond max_hops.
//
// Ownership: the service keeps a copy of the settings. Thread safety: handlers run on many
// connection threads at once; the count of running traces is an atomic. Failure: every answer
// is an HTTP status; nothing throws out of a handler.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/common/server_settings.h"
#include "testserver/http/http_router.h"
#include "testserver/route/address_filter.h"

namespace zorvi::testserver {

inline constexpr std::string_view kRouteTracePath = "/plimsek/plugin/route/applet/trace";

// Bounds of the request's numbers (0 or absent: the defaults in brackets).
inline constexpr int kTraceMaxProbesPerHop = 30;      // pph [4]
inline constexpr int kTraceMaxProbeWaitMs = 30000;    // pt [2000]
inline constexpr int kTraceMaxNodeTimeoutMs = 60000;  // nt [none]
inline constexpr int kTraceMaxNullHops = 64;          // nhr [4]

class RouteService {
 public:
  explicit RouteService(const ServerSettings& settings);
  // Empty when the allowed prefixes read; else what is wrong.
  const std::string& error() const { return error_; }
  void AddRoutes(Router* router);

 private:
  void Trace(const HttpRequest& request, HttpExchange& exchange);

  const ServerSettings settings_;
  std::vector<Ipv4Prefix> allowed_;
  std::string error_;
  std::atomic<int> running_{0};
};

}  // namespace zorvi::testserver
