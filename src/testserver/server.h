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
// port.
//
// Ownership: the server owns everything it starts; Stop (also run by the destructor) joins all
// of its threads. Thread safety: Start and Stop from the owning thread; the accessors from any
// thread after Start succeeded. Failure: Start answers false with words (bad settings, a files
// directory that is not one, a database that cannot be opened, a port that cannot be bound).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testserver/appupdates/app_update_service.h"
#include "testserver/capacity/capacity_service.h"
#include "testserver/common/server_settings.h"
#include "testserver/control/http_service.h"
#include "testserver/firewall/firewall_service.h"
#include "testserver/http/http_connection.h"
#include "testserver/http/http_router.h"
#include "testserver/http/http_server.h"
#include "testserver/route/route_service.h"
#include "testserver/speed/speed_http_service.h"
#include "testserver/speed/speed_socket_service.h"
#include "testserver/store/report_store.h"
#include "testserver/voip/voip_services.h"

namespace zorvi::testserver {

class Server {
 public:
  explicit Server(ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Start(std::string* error);
  void Stop();

  uint16_t http_port() const;
  // Settings as running: ports of in-process services filled in.
  const ServerSettings& settings() const { return settings_; }
  ReportStore& store() { return *store_; }
  HttpService& http_service() { return *http_service_; }
  SpeedHttpService& speed_http_service() { return *speed_http_service_; }
  FirewallService& firewall_service() { return *firewall_service_; }
  VoipServices& voip_services() { return *voip_; }
  // Null when the settings do not ask for the capacity service.
  CapacityService* capacity_service() { return capacity_.get(); }

 private:
  ServerSettings settings_;
  RequestLogger logger_;
  std::unique_ptr<ReportStore> store_;
  std::unique_ptr<SpeedSocketService> speed_sockets_;
  std::unique_ptr<VoipServices> voip_;
  std::unique_ptr<CapacityService> capacity_;
  std::unique_ptr<HttpService> http_service_;
  std::unique_ptr<SpeedHttpService> speed_http_service_;
  std::unique_ptr<FirewallService> firewall_service_;
  std::unique_ptr<RouteService> route_service_;
  std::unique_ptr<AppUpdateService> app_updates_;
  Router router_;
  std::unique_ptr<HttpServer> http_server_;
};

// The logger a server uses for its settings: null when quiet, else formatted lines to the
// settings' sink or standard error.
RequestLogger MakeRequestLogger(const ServerSettings& settings);

}  // namespace zorvi::testserver
