// The route test's context and the pieces its files share: the worker, the local trace, the
// server trace and the report.
//
// Who writes what: the owner thread writes the settings before a start (Create and the
// setters); the worker and the probe workers write the trace under `lock`, and the getters read
// it under the same lock; progress and the head's flags and status are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "engine/engine_handle.h"
#include "engine/report/report_header.h"
#include "engine/route/route_hops.h"
#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

struct RouteSettings {
  std::string target;  // host name or dotted address; may be empty for a server trace
  int32_t pings_per_hop = 4;
  int32_t ping_timeout_ms = 0;
  int32_t node_timeout_ms = 2000;
  int32_t server_hop_limit = 0;  // "nh" of the server request
  int32_t null_hops = 4;
  std::string from_server;  // empty: trace from here
  std::string sid;
  std::string applet_ticket;
  std::optional<ServerConfig> report_server;
  int32_t test_id = 0;
  int32_t test_spec_id = 0;
  int32_t proxy = 0;
};

struct RouteTestContext : TestContext {
  static constexpr uint32_t kMagic = kRouteMagic;
  bool HasResults() const { return true; }

  RouteSettings settings;
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> error_sub_code{0};

  Mutex lock;  // guards the trace and the report's answer
  RouteTrace trace GUARDED_BY(lock);
  int32_t report_id GUARDED_BY(lock) = -1;
  int32_t answered_test_id GUARDED_BY(lock) = 0;  // the report options' test id after posting
};

// The worker: the server trace when a from-server text is set, else the local trace; then the
// final status.
void RunRouteWorker(RouteTestContext& t);
void RunLocalTrace(RouteTestContext& t);
void RunServerTrace(RouteTestContext& t);

// Statistics, the summary in the engine log and, with a report server, the report (status 6
// while posting). server_trace: the trace came from the server (its from address stays).
void FinishTrace(RouteTestContext& t, uint32_t start_ms, bool server_trace);

// The report body's route header and hop sections for a trace (the console sections follow
// them in the posted body).
std::string RouteReportHead(const RouteTrace& trace, const RouteSettings& settings,
                            const ReportOptions& options);
std::string RouteReportHops(const RouteTrace& trace);

}  // namespace zorvi::engine
