#include "testserver/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zorvi::testserver {
namespace {

constexpr int kBacklog = 128;

}  // namespace

HttpServer::HttpServer(const Router& router, const HttpLimits& limits, RequestLogger log)
    : router_(router), limits_(limits), log_(std::move(log)) {}

HttpServer::~HttpServer() {
  Stop();
}

bool HttpServer::Start(const std::string& address, uint16_t port, std::string* error) {
  if (acceptor_.joinable() || stop_write_.valid()) {
    *error = "server already started";
    return false;
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  stop_read_.Reset(pipe_fds[0]);
  stop_write_.Reset(pipe_fds[1]);
  uint16_t bound = 0;
  listen_fd_ = ListenTcp(address, port, kBacklog, &bound, error);
  if (!listen_fd_.valid()) return false;
  port_.store(bound);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void HttpServer::Stop() {
  if (stop_write_.valid()) {
    // Never drained: from now on every wait on the read end answers "stopped".
    char byte = 1;
    while (write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  listen_fd_.Reset();
}

int HttpServer::active_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int active = 0;
  for (const Worker& worker : workers_) {
    if (!worker.done.load()) ++active;
  }
  return active;
}

void HttpServer::JoinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::AcceptLoop() {
  for (;;) {
    Wait wait = WaitFor(listen_fd_.get(), POLLIN, stop_read_.get(), -1);
    if (wait == Wait::kStopped || wait == Wait::kError) return;
    UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // Running out of descriptors must not spin this thread; wait a moment for some to close.
      if (errno == EMFILE || errno == ENFILE) WaitFor(-1, 0, stop_read_.get(), 100);
      continue;
    }
    // Answers go out in a few writes (head, then file pieces); waiting to coalesce them only
    // adds delay.
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(mutex_);
    JoinFinished();
    if (static_cast<int>(workers_.size()) >= limits_.max_connections) {
      RefuseBusy(std::move(fd));
      continue;
    }
    Worker& worker = workers_.emplace_back();
    int raw_fd = fd.Release();
    try {
      worker.thread = std::thread([this, &worker, raw_fd] {
        ServeConnection(UniqueFd(raw_fd), router_, limits_, stop_read_.get(), log_);
        worker.done.store(true);
      });
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): this client is told, the rest go on.
      workers_.pop_back();
      RefuseBusy(UniqueFd(raw_fd));
    }
  }
}

void HttpServer::RefuseBusy(UniqueFd fd) {
  HttpResponse response = HttpResponse::Text(503, "too many connections\n");
  std::string text = SerializeResponseHead(response, false) + response.body;
  // Best effort only: the accepting thread never waits for one client.
  send(fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd.get(), SHUT_WR);
  if (log_) {
    uint16_t peer_port = 0;
    log_(RequestLogEntry{PeerAddress(fd.get(), &peer_port), "-", "-", 503, response.body.size(), 0,
                         "too many connections"});
  }
}

}  // namespace zorvi::testserver
