// One plimsek-server instance: its settings, its report store, its services and their
// threads. This is what the executable runs and what tests of other modules start in-process:
//
//   ServerSettings settings;
//   settings.port = 0;                      // any free port
//   settings.quiet = true;
//   Server server(settings);
//   std::string error;
//   if (!server.Start(&error)) ...;
//   // http://127.0.0.1:<server.http_port()>/plimsek/PlimsekServer/pkz answers now
//   server.store().Reports();               // what agents posted
//
// Services: the HTTP service (configuration, ticket, reports, files), the update paths
// (/appupdates/), the speed test's HTTP paths, the firewall test's open-port service, and the
// speed test's raw data ports, the VoIP and SIP ports and the capacity test's UDP port when the
// settings ask for them. Data services start before the HTTP service, so that the configuration
// answer advertises the ports they bound. The route test's trace service answers on the HTTP
// port. With settings.admin.listen, a second HTTP listener for operators serves /metrics,
// /healthz, /readyz and /inspect (admin/admin_service.h); the public port never serves /inspect.
//
// Draining: BeginDrain makes the server unready and refuses every new ticket; the running
// tests go on, and Drained tells when nothing has run for a moment (the agent moves from one
// phase of a test to the next within milliseconds) and every test that began before the drain
// has posted its report (or kept silent for kDrainReportWait). Requests to the admin listener
// are no test activity: a load balancer polling /readyz does not hold a drain open. Stop then
// ends everything at once.
//
// Ownership: the server owns everything it starts; Stop (also run by the destructor) joins all
// of its threads. Thread safety: Start and Stop from the owning thread; the accessors,
// BeginDrain, Drained, NotReadyReason and ReopenLog from any thread after Start succeeded.
// Failure: Start answers false with words (bad settings, a files directory that is not one, a
// store that cannot be opened, a port that cannot be bound). A PostgreSQL store that cannot be
// reached is no failure: the server starts unready and says why.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "testserver/admin/admin_service.h"
#include "testserver/admin/server_metrics.h"
#include "testserver/appupdates/app_update_service.h"
#include "testserver/capacity/capacity_service.h"
#include "testserver/common/server_settings.h"
#include "testserver/control/http_service.h"
#include "testserver/control/store_view_service.h"
#include "testserver/firewall/firewall_service.h"
#include "testserver/http/http_connection.h"
#include "testserver/http/http_router.h"
#include "testserver/http/http_server.h"
#include "testserver/http/request_log.h"
#include "testserver/route/route_service.h"
#include "testserver/speed/speed_http_service.h"
#include "testserver/speed/speed_socket_service.h"
#include "testserver/store/report_store.h"
#include "testserver/voip/voip_services.h"

namespace zorvi::testserver {

// How long nothing may have run before a draining server counts as drained.
inline constexpr std::chrono::milliseconds kDrainQuiet{1500};
// How long a stream the server receives may stay silent before its client counts as gone.
inline constexpr std::chrono::milliseconds kDrainStalled{5000};
// A client whose test began and whose report has not come: how long a draining server with
// nothing else running waits for that report (its agent works out its results after the last
// transfer, which can take seconds on a loaded machine) before it counts the client as gone.
inline constexpr std::chrono::milliseconds kDrainReportWait{20000};
// A test that began longer ago than this without a report is not waited for at all.
inline constexpr std::chrono::milliseconds kDrainReportStale{600000};

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Start(std::string* error);
  void Stop();

  uint16_t http_port() const;
  // 0 without an admin listener.
  uint16_t admin_port() const;
  // Settings as running: ports of in-process services filled in.
  const ServerSettings& settings() const { return settings_; }
  ReportStore& store() { return *store_; }
  HttpService& http_service() { return *http_service_; }
  SpeedHttpService& speed_http_service() { return *speed_http_service_; }
  FirewallService& firewall_service() { return *firewall_service_; }
  VoipServices& voip_services() { return *voip_; }
  ServerMetrics& metrics() { return *metrics_; }
  // Null when the settings do not ask for the capacity service.
  CapacityService* capacity_service() { return capacity_.get(); }

  void BeginDrain();
  bool draining() const { return draining_.load(); }
  // True once draining, no test has run or request been answered for `quiet` (a receiving
  // stream silent for kDrainStalled counts as ended: its client has gone), and no report is
  // awaited from a test that began before the drain (for at most `report_wait` of quiet).
  bool Drained(std::chrono::milliseconds quiet = kDrainQuiet,
               std::chrono::milliseconds report_wait = kDrainReportWait) const;
  // Empty when ready for new tests; otherwise why not ("draining", "store unavailable: ...").
  std::string NotReadyReason() const;
  // Reopens the log file (after a rotation); false with words when it cannot be.
  bool ReopenLog(std::string* error);
  // Writes one of the server's own events to its log (unless quiet).
  void LogEvent(std::string_view message) const;

 private:
  bool StartServices(std::string* error);
  bool StartAdmin(std::string* error);
  ServerMetrics::Snapshot Snapshot() const;

  ServerSettings settings_;
  std::unique_ptr<ServerMetrics> metrics_;
  LogFile log_file_;
  LogSink sink_;  // where log lines go; null when quiet
  RequestLogger logger_;
  RequestLogger admin_logger_;  // the admin listener's: writes, observes nothing
  std::unique_ptr<ReportStore> store_;
  std::unique_ptr<SpeedSocketService> speed_sockets_;
  std::unique_ptr<VoipServices> voip_;
  std::unique_ptr<CapacityService> capacity_;
  std::unique_ptr<HttpService> http_service_;
  std::unique_ptr<SpeedHttpService> speed_http_service_;
  std::unique_ptr<FirewallService> firewall_service_;
  std::unique_ptr<RouteService> route_service_;
  std::unique_ptr<AppUpdateService> app_updates_;
  std::unique_ptr<InspectService> inspect_;
  std::unique_ptr<AdminService> admin_;
  Router router_;
  Router admin_router_;
  std::unique_ptr<HttpServer> http_server_;
  std::unique_ptr<HttpServer> admin_server_;
  std::atomic<bool> draining_{false};
};

// The logger a server uses for its settings: null when quiet, else formatted lines to the
// settings' sink or standard error.
RequestLogger MakeRequestLogger(const ServerSettings& settings);

// The name a server writes into its stored rows when none is set: the host's name.
std::string DefaultServerName();

}  // namespace zorvi::testserver
