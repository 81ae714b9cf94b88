/*
 * Builds and runs one server instance. The constructor ties the settings' event target and the
 * request logger to the metrics. Start validates the settings and directories, chooses the log
 * sink and opens the report store. It then starts the data services before the HTTP services, so
 * the ports they bound are written into settings_ before those services copy the settings, and
 * opens the public HTTP listener and, last, the optional admin listener. A failure after the store
 * is open calls Stop, which shuts down whatever exists; an atomic draining flag, set once by
 * BeginDrain, drives readiness, Drained and the metrics snapshot.
 */
#include "testserver/server.h"

#include <unistd.h>

#include "testserver/common/listen_address.h"
#include "testserver/files/file_service.h"

namespace zorvi::testserver {

// Unlike the server's own logger, this one only writes and feeds no metrics.
RequestLogger MakeRequestLogger(const ServerSettings& settings) {
  if (settings.quiet) return nullptr;
  LogSink sink = settings.log ? settings.log : LogSink(StderrSink);
  return [sink](const RequestLogEntry& entry) { sink(FormatRequestLine(entry)); };
}

std::string DefaultServerName() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even when
  // truncated; an empty name falls back to the fixed one.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "plimsek-server";
  return name;
}

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)), metrics_(std::make_unique<ServerMetrics>()) {
  // Set before any service copies settings_, so every copy reports its test activity to these
  // metrics.
  settings_.events = metrics_.get();
  // Every line feeds the metrics, also when none is written.
  logger_ = [this](const RequestLogEntry& entry) {
    metrics_->Observe(entry);
    if (sink_) sink_(FormatRequestLine(entry));
  };
}

Server::~Server() {
  Stop();
}

void Server::LogEvent(std::string_view message) const {
  if (sink_) sink_(FormatEventLine(message));
}

bool Server::ReopenLog(std::string* error) {
  return log_file_.Reopen(error);
}

bool Server::Start(std::string* error) {
  // Only an existing public listener marks the server as started; a failed start resets it, so
  // Start can be tried again.
  if (http_server_ != nullptr) {
    *error = "server already started";
    return false;
  }
  *error = ValidateSettings(settings_);
  if (!error->empty()) return false;
  if (!settings_.files_dir.empty() && !FileService(settings_.files_dir).valid()) {
    *error = "files directory is not a readable directory: " + settings_.files_dir;
    return false;
  }
  if (!settings_.web_dir.empty() && !FileService(settings_.web_dir).valid()) {
    *error = "web directory is not a readable directory: " + settings_.web_dir;
    return false;
  }
  if (!settings_.appupdates_dir.empty() && !FileService(settings_.appupdates_dir).valid()) {
    *error = "update directory is not a readable directory: " + settings_.appupdates_dir;
    return false;
  }
  // A sink given in the settings wins over a log file, and a log file wins over standard error.
  if (!settings_.quiet) {
    if (settings_.log) {
      sink_ = settings_.log;
    } else if (!settings_.log_file.empty()) {
      if (!log_file_.Open(settings_.log_file, error)) return false;
      sink_ = [this](std::string_view line) { log_file_.Write(line); };
    } else {
      sink_ = StderrSink;
    }
  }
  if (settings_.server_name.empty()) settings_.server_name = DefaultServerName();
  // Changes in store availability are logged as events, so the log shows why readiness came and
  // went.
  metrics_->SetStoreWatcher([this](bool available, std::string_view reason) {
    LogEvent(available ? std::string("store available again")
                       : "store unavailable: " + std::string(reason));
  });

  StoreSettings store;
  store.location = settings_.database;
  store.server_name = settings_.server_name;
  store.retention_days = settings_.store_retention_days;
  store.retry_ms = settings_.store_retry_ms;
  store.events = metrics_.get();
  store_ = OpenReportStore(store, error);
  // Nothing has started yet, so there is nothing to stop.
  if (store_ == nullptr) return false;
  if (!StartServices(error)) {
    // Stop checks each member for null, so it also cleans up after a partial start.
    Stop();
    return false;
  }
  http_server_ = std::make_unique<HttpServer>(router_, settings_.limits, logger_);
  if (!http_server_->Start(settings_.address, settings_.port, error)) {
    Stop();
    // With the listener reset, http_port answers 0.
    http_server_.reset();
    return false;
  }
  // Last: its scrapes read the other listeners.
  if (!StartAdmin(error)) {
    Stop();
    http_server_.reset();
    return false;
  }
  return true;
}

bool Server::StartServices(std::string* error) {
  // The UDP services (and the firewall test's ports) speak IPv4: they take the IPv4 side of an
  // IPv6 listening address.
  ServerSettings ipv4 = settings_;
  // An empty result means the given address has no IPv4 side.
  ipv4.address = UdpListenAddress(settings_.address);
  const bool wants_udp = settings_.voip.upload_listen || settings_.voip.download_listen ||
                         settings_.voip.sip_listen || settings_.capacity.listen;
  // Such an address is refused only when some UDP service is asked for.
  if (ipv4.address.empty() && wants_udp) {
    *error = "the UDP services listen on IPv4 only; " + settings_.address +
             " has no IPv4 side (use :: or an IPv4 address)";
    return false;
  }
  speed_sockets_ = std::make_unique<SpeedSocketService>(settings_, logger_);
  if (!speed_sockets_->Start(error)) return false;
  // The bound ports go into settings_ so the configuration answer advertises them; these writes
  // must come before the HTTP service copies the settings.
  if (settings_.speed.download_listen) settings_.ports.download = speed_sockets_->download_port();
  if (settings_.speed.upload_listen) settings_.ports.upload = speed_sockets_->upload_port();
  voip_ = std::make_unique<VoipServices>(ipv4, logger_);
  if (!voip_->Start(error)) return false;
  voip_->Advertise(&settings_.ports);
  if (settings_.capacity.listen) {
    capacity_ = std::make_unique<CapacityService>(ipv4, logger_);
    if (!capacity_->Start(error)) return false;
    settings_.ports.capacity = capacity_->port();
  }
  // Takes settings_ only after every port above has been filled in.
  http_service_ = std::make_unique<HttpService>(settings_, *store_);
  if (VoipDownloadService* download = voip_->download()) {
    // A configuration request came over a TCP handshake: its address receives what is sent to
    // it, and agents fetch the configuration right before they ask for a stream.
    http_service_->OnConfiguration(
        [download](const std::string& peer) { download->NoteReachable(peer); });
  }
  http_service_->AddRoutes(&router_);
  speed_http_service_ = std::make_unique<SpeedHttpService>(settings_);
  speed_http_service_->AddRoutes(&router_);
  // Without an IPv4 side, the firewall service falls back to the given address; this point is
  // reached that way only when no UDP service was asked for.
  if (ipv4.address.empty()) ipv4.address = settings_.address;
  firewall_service_ = std::make_unique<FirewallService>(ipv4);
  firewall_service_->AddRoutes(&router_);
  // Its prefixes come from the settings, and a list that does not parse fails the whole start.
  route_service_ = std::make_unique<RouteService>(settings_);
  if (!route_service_->error().empty()) {
    *error = route_service_->error();
    return false;
  }
  route_service_->AddRoutes(&router_);
  app_updates_ =
      std::make_unique<AppUpdateService>(settings_.appupdates_dir, settings_.appupdates_cut_after);
  app_updates_->AddRoutes(&router_);
  return true;
}

bool Server::StartAdmin(std::string* error) {
  // Without an admin port the public listener serves alone, and admin_port answers 0.
  if (!settings_.admin.listen) return true;
  inspect_ = std::make_unique<InspectService>(*store_);
  admin_ = std::make_unique<AdminService>(settings_.admin.token, *metrics_, *inspect_,
                                          [this] { return NotReadyReason(); });
  admin_->AddRoutes(&admin_router_);
  // The snapshot reads the listeners' connection counts, which is why the admin listener starts
  // after the others.
  metrics_->SetSnapshotSource([this] { return Snapshot(); });
  // Written like every request, but no test activity for the metrics or the drain.
  admin_logger_ = [this](const RequestLogEntry& entry) {
    if (sink_) sink_(FormatRequestLine(entry));
  };
  admin_server_ = std::make_unique<HttpServer>(admin_router_, settings_.limits, admin_logger_);
  if (!admin_server_->Start(settings_.admin.address, *settings_.admin.listen, error)) {
    *error = "admin listener: " + *error;
    admin_server_.reset();
    return false;
  }
  return true;
}

// Only listeners that exist are counted; ready means NotReadyReason is empty.
ServerMetrics::Snapshot Server::Snapshot() const {
  ServerMetrics::Snapshot s;
  if (http_server_ != nullptr)
    s.open_connections.emplace_back("http", http_server_->active_connections());
  if (admin_server_ != nullptr) {
    s.open_connections.emplace_back("admin", admin_server_->active_connections());
  }
  if (speed_sockets_ != nullptr) {
    s.open_connections.emplace_back("speed_download", speed_sockets_->download_connections());
    s.open_connections.emplace_back("speed_upload", speed_sockets_->upload_connections());
  }
  s.draining = draining_.load();
  s.ready = NotReadyReason().empty();
  return s;
}

void Server::BeginDrain() {
  // exchange lets the drain begin once: later calls return before refusing or logging again.
  if (draining_.exchange(true)) return;
  if (http_service_ != nullptr) http_service_->RefuseNewTests();
  LogEvent("draining: new tests are refused, running ones may finish");
}

bool Server::Drained(std::chrono::milliseconds quiet, std::chrono::milliseconds report_wait) const {
  // Not drained until the metrics have seen no activity for quiet; a receiving stream that has
  // been silent for kDrainStalled counts as ended.
  if (!draining_.load() || !metrics_->Idle(quiet, kDrainStalled)) return false;
  // When no report is awaited from a test younger than kDrainReportStale, the drain is done.
  // Otherwise it waits until report_wait, 20 s by default, has passed since the last activity.
  if (http_service_ == nullptr || http_service_->ReportsAwaited(kDrainReportStale) == 0) {
    return true;
  }
  return std::chrono::steady_clock::now() - metrics_->last_activity() >= report_wait;
}

std::string Server::NotReadyReason() const {
  // Draining is checked before the store, so a draining server always gives that reason.
  if (draining_.load()) return "draining";
  if (store_ != nullptr && !store_->available()) {
    return "store unavailable: " + store_->unavailable_reason();
  }
  return "";
}

void Server::Stop() {
  // Reports waiting for an upload to settle answer now, so that their connections can end.
  if (speed_http_service_ != nullptr) speed_http_service_->Shutdown();
  // The listeners stop next, then the data services; each is checked for null because Stop also
  // runs after a partial start and from the destructor.
  if (http_server_ != nullptr) http_server_->Stop();
  if (admin_server_ != nullptr) admin_server_->Stop();
  if (speed_sockets_ != nullptr) speed_sockets_->Stop();
  if (firewall_service_ != nullptr) firewall_service_->Stop();
  if (voip_ != nullptr) voip_->Stop();
  if (capacity_ != nullptr) capacity_->Stop();
}

uint16_t Server::http_port() const {
  // Answers 0 before Start and after a failed one.
  return http_server_ != nullptr ? http_server_->port() : 0;
}

uint16_t Server::admin_port() const {
  return admin_server_ != nullptr ? admin_server_->port() : 0;
}

}  // namespace zorvi::testserver
