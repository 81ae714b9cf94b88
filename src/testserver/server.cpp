#include "testserver/server.h"

#include "testserver/files/file_service.h"

namespace zorvi::testserver {

RequestLogger MakeRequestLogger(const ServerSettings& settings) {
  if (settings.quiet) return nullptr;
  LogSink sink = settings.log ? settings.log : LogSink(StderrSink);
  return [sink](const RequestLogEntry& entry) { sink(FormatRequestLine(entry)); };
}

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)), logger_(MakeRequestLogger(settings_)) {}

Server::~Server() {
  Stop();
}

bool Server::Start(std::string* error) {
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
  store_ = ReportStore::Open(settings_.database, error);
  if (store_ == nullptr) return false;
  speed_sockets_ = std::make_unique<SpeedSocketService>(settings_, logger_);
  if (!speed_sockets_->Start(error)) {
    speed_sockets_.reset();
    return false;
  }
  if (settings_.speed.download_listen) settings_.ports.download = speed_sockets_->download_port();
  if (settings_.speed.upload_listen) settings_.ports.upload = speed_sockets_->upload_port();
  voip_ = std::make_unique<VoipServices>(settings_, logger_);
  if (!voip_->Start(error)) {
    speed_sockets_->Stop();
    return false;
  }
  voip_->Advertise(&settings_.ports);
  if (settings_.capacity.listen) {
    capacity_ = std::make_unique<CapacityService>(settings_, logger_);
    if (!capacity_->Start(error)) {
      capacity_.reset();
      speed_sockets_->Stop();
      voip_->Stop();
      return false;
    }
    settings_.ports.capacity = capacity_->port();
  }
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
  firewall_service_ = std::make_unique<FirewallService>(settings_);
  firewall_service_->AddRoutes(&router_);
  route_service_ = std::make_unique<RouteService>(settings_);
  if (!route_service_->error().empty()) {
    *error = route_service_->error();
    speed_sockets_->Stop();
    if (capacity_ != nullptr) capacity_->Stop();
    return false;
  }
  route_service_->AddRoutes(&router_);
  app_updates_ =
      std::make_unique<AppUpdateService>(settings_.appupdates_dir, settings_.appupdates_cut_after);
  app_updates_->AddRoutes(&router_);
  http_server_ = std::make_unique<HttpServer>(router_, settings_.limits, logger_);
  if (!http_server_->Start(settings_.address, settings_.port, error)) {
    http_server_.reset();
    speed_sockets_->Stop();
    firewall_service_->Stop();
    voip_->Stop();
    if (capacity_ != nullptr) capacity_->Stop();
    return false;
  }
  return true;
}

void Server::Stop() {
  // Reports waiting for an upload to settle answer now, so that their connections can end.
  if (speed_http_service_ != nullptr) speed_http_service_->Shutdown();
  if (http_server_ != nullptr) http_server_->Stop();
  if (speed_sockets_ != nullptr) speed_sockets_->Stop();
  if (firewall_service_ != nullptr) firewall_service_->Stop();
  if (voip_ != nullptr) voip_->Stop();
  if (capacity_ != nullptr) capacity_->Stop();
}

uint16_t Server::http_port() const {
  return http_server_ != nullptr ? http_server_->port() : 0;
}

}  // namespace zorvi::testserver
