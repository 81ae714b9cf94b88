/*
 * Runs a TCP accept loop on its own thread and hands each connection to a thread of its own,
 * keeping those workers in a list under a mutex. A pipe is the shared stop signal: Stop writes one
 * byte that nobody reads, so the accept wait and every connection wait that includes it answer
 * kStopped, and then it joins them all. Finished workers are joined when the next connection is
 * accepted.
 */
#include "testserver/common/tcp_listener.h"

#include <fcntl.h>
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

TcpListener::TcpListener(ServeFn serve, RefuseFn refuse, int max_connections)
    : serve_(std::move(serve)), refuse_(std::move(refuse)), max_connections_(max_connections) {}

TcpListener::~TcpListener() {
  Stop();
}

bool TcpListener::Start(const std::string& address, uint16_t port, std::string* error) {
  // A second Start is refused even after Stop, because Stop leaves the pipe's ends open.
  if (acceptor_.joinable() || stop_write_.valid()) {
    *error = "listener already started";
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

void TcpListener::Stop() {
  if (stop_write_.valid()) {
    // Never drained: from now on every wait on the read end answers "stopped".
    char byte = 1;
    while (write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    MutexLock lock(&mutex_);
    // Swapped out under the lock and joined outside it; the accept thread has already ended, so no
    // worker can be added meanwhile.
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  listen_fd_.Reset();
}

int TcpListener::active_connections() const {
  MutexLock lock(&mutex_);
  int active = 0;
  for (const Worker& worker : workers_) {
    if (!worker.done.load()) ++active;
  }
  return active;
}

void TcpListener::JoinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpListener::AcceptLoop() {
  for (;;) {
    Wait wait = WaitFor(listen_fd_.get(), POLLIN, stop_read_.get(), -1);
    if (wait == Wait::kStopped || wait == Wait::kError) return;
    UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // Running out of descriptors must not spin this thread; wait a moment for some to close.
      if (errno == EMFILE || errno == ENFILE) WaitFor(-1, 0, stop_read_.get(), 100);
      continue;
    }
    MutexLock lock(&mutex_);
    JoinFinished();
    // Workers still in the list count, including finished ones not yet joined; a client beyond the
    // limit goes to refuse, or is dropped when there is none.
    if (static_cast<int>(workers_.size()) >= max_connections_) {
      if (refuse_) refuse_(std::move(fd));
      continue;
    }
    // The entry is added first so the thread can hold a reference to it; the list keeps that
    // reference valid while other entries come and go.
    Worker& worker = workers_.emplace_back();
    // Released to a plain int so that, if no thread can be started, the catch block still has the
    // descriptor to refuse or close.
    int raw_fd = fd.Release();
    int stop_fd = stop_read_.get();
    try {
      worker.thread = std::thread([this, &worker, raw_fd, stop_fd] {
        serve_(UniqueFd(raw_fd), stop_fd);
        worker.done.store(true);
      });
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): this client is told, the rest go on.
      workers_.pop_back();
      if (refuse_) {
        refuse_(UniqueFd(raw_fd));
      } else {
        close(raw_fd);
      }
    }
  }
}

}  // namespace zorvi::testserver
