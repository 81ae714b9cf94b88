#include "testserver/server.h"

#include "testserver/file_service.h"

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
  store_ = ReportStore::Open(settings_.database, error);
  if (store_ == nullptr) return false;
  http_service_ = std::make_unique<HttpService>(settings_, *store_);
  http_service_->AddRoutes(&router_);
  http_server_ = std::make_unique<HttpServer>(router_, settings_.limits, logger_);
  if (!http_server_->Start(settings_.address, settings_.port, error)) {
    http_server_.reset();
    return false;
  }
  return true;
}

void Server::Stop() {
  if (http_server_ != nullptr) http_server_->Stop();
}

uint16_t Server::http_port() const {
  return http_server_ != nullptr ? http_server_->port() : 0;
}

}  // namespace zorvi::testserver
