/*
 * Runs the raw data ports. Start creates a TcpListener for each port whose listen setting is
 * present. Each accepted connection runs one transfer on its listener's thread, with TCP_NODELAY
 * set and a plan built from the copied settings. A RunningTest object is held for the whole
 * transfer, which ends with one log line. Stop and the getters accept a listener that was never
 * made.
 */
#include "testserver/speed/speed_socket_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "testserver/speed/speed_plans.h"

namespace zorvi::testserver {
namespace {

void NoDelay(int fd) {
  // The statistics and the upload report are small writes the agent waits for.
  int one = 1;
  // A failure here is ignored; the transfer still runs, only without the delay switched off.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A data port cannot answer a refused client; closing at once is the answer.
void RefuseQuietly(UniqueFd) {}

}  // namespace

SpeedSocketService::SpeedSocketService(const ServerSettings& settings, RequestLogger log)
    : settings_(settings), log_(std::move(log)) {}

SpeedSocketService::~SpeedSocketService() {
  Stop();
}

bool SpeedSocketService::Start(std::string* error) {
  const SpeedSettings& speed = settings_.speed;
  // The same connection cap is given to each listener separately.
  int max = settings_.limits.max_connections;
  if (speed.download_listen) {
    download_ = std::make_unique<TcpListener>(
        [this](UniqueFd fd, int stop_fd) { ServeDownload(std::move(fd), stop_fd); }, RefuseQuietly,
        max);
    if (!download_->Start(settings_.address, *speed.download_listen, error)) {
      *error = "download port: " + *error;
      Stop();
      return false;
    }
  }
  if (speed.upload_listen) {
    upload_ = std::make_unique<TcpListener>(
        [this](UniqueFd fd, int stop_fd) { ServeUpload(std::move(fd), stop_fd); }, RefuseQuietly,
        max);
    if (!upload_->Start(settings_.address, *speed.upload_listen, error)) {
      *error = "upload port: " + *error;
      // Stop also closes a download listener that already started, so a failed Start leaves
      // nothing listening.
      Stop();
      return false;
    }
  }
  return true;
}

void SpeedSocketService::Stop() {
  if (download_) download_->Stop();
  if (upload_) upload_->Stop();
}

uint16_t SpeedSocketService::download_port() const {
  return download_ ? download_->port() : 0;
}

uint16_t SpeedSocketService::upload_port() const {
  return upload_ ? upload_->port() : 0;
}

int SpeedSocketService::download_connections() const {
  return download_ ? download_->active_connections() : 0;
}

int SpeedSocketService::upload_connections() const {
  return upload_ ? upload_->active_connections() : 0;
}

void SpeedSocketService::ServeDownload(UniqueFd fd, int stop_fd) {
  RunningTest running(settings_.events, TestKind::kSpeedDownload);
  NoDelay(fd.get());
  uint16_t peer_port = 0;
  std::string peer = PeerAddress(fd.get(), &peer_port);
  DownloadOutcome outcome = RunDownload(fd.get(), stop_fd, MakeDownloadPlan(settings_), {});
  Log(peer, "download", 200, outcome.bytes, outcome.duration_ms, DownloadEndText(outcome.end));
}

void SpeedSocketService::ServeUpload(UniqueFd fd, int stop_fd) {
  RunningTest running(settings_.events, TestKind::kSpeedUpload);
  NoDelay(fd.get());
  uint16_t peer_port = 0;
  std::string peer = PeerAddress(fd.get(), &peer_port);
  UploadOutcome outcome = RunSocketUpload(fd.get(), stop_fd, MakeUploadPlan(settings_));
  // Only a bad header or going over the byte limit is logged as 400. Every other way an upload
  // ends is logged as 200.
  bool broke_rules = outcome.end == UploadEnd::kBadHeader || outcome.end == UploadEnd::kOverLimit;
  Log(peer, "upload", broke_rules ? 400 : 200, outcome.bytes, outcome.duration_ms,
      UploadEndText(outcome.end));
}

void SpeedSocketService::Log(const std::string& peer, const char* what, int status, uint64_t bytes,
                             int64_t ms, const char* end) {
  // Without a logger nothing is recorded. The transport field is always "TCP", since both ports
  // are raw sockets.
  if (log_) log_(RequestLogEntry{peer, "TCP", what, status, bytes, ms, end});
}

}  // namespace zorvi::testserver
