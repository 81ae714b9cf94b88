// The speed test's raw data ports: the download port sends filler from the moment a client
// connects (download_sender.h), the upload port counts what a client sends and answers with the
// upload report (upload_receiver.h). Each is served only when the settings ask for it.
//
// One log line per data connection: "<peer> TCP download 200 <bytes>B <ms>ms (<how it ended>)"
// (status 400 for a client that broke the protocol or a limit).
//
// Ownership: the service keeps a copy of the settings; it owns its listeners and their threads.
// Thread safety: Start and Stop from the owning thread; the ports from any thread after Start.
// Failure: Start answers false with words (a port that cannot be bound).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testserver/common/server_settings.h"
#include "testserver/common/tcp_listener.h"
#include "testserver/http/http_connection.h"

namespace zorvi::testserver {

class SpeedSocketService {
 public:
  SpeedSocketService(const ServerSettings& settings, RequestLogger log);
  ~SpeedSocketService();
  SpeedSocketService(const SpeedSocketService&) = delete;
  SpeedSocketService& operator=(const SpeedSocketService&) = delete;

  bool Start(std::string* error);
  void Stop();

  // The bound ports; 0 for a port that is not served.
  uint16_t download_port() const;
  uint16_t upload_port() const;
  // Connections open now on each port (0 for a port that is not served).
  int download_connections() const;
  int upload_connections() const;

 private:
  void ServeDownload(UniqueFd fd, int stop_fd);
  void ServeUpload(UniqueFd fd, int stop_fd);
  void Log(const std::string& peer, const char* what, int status, uint64_t bytes, int64_t ms,
           const char* end);

  const ServerSettings settings_;
  RequestLogger log_;
  std::unique_ptr<TcpListener> download_;
  std::unique_ptr<TcpListener> upload_;
};

}  // namespace zorvi::testserver
