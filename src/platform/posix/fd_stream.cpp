/*
 * Wraps a socket descriptor as a stream with timed reads and writes. PollFd waits for readiness
 * and, when a signal interrupts it, restarts with only the time left. Read and Write use
 * nonblocking recv and send around it. Close only shuts the socket down, once, and later reads and
 * writes then fail with -1.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/stream.h"

namespace zorvi::platform {

// Returns 1 when ready, 0 on timeout, and -1 for a bad descriptor, POLLNVAL or an error; a
// negative timeout waits without limit.
int PollFd(int fd, short events, int timeout_ms) {
  if (fd < 0) return -1;
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  pollfd p{fd, events, 0};
  int wait = timeout_ms;
  for (;;) {
    int rc = poll(&p, 1, wait);
    if (rc > 0) return (p.revents & POLLNVAL) != 0 ? -1 : 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    if (timeout_ms >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      // For example, a 500 ms wait interrupted after 320 ms continues for the remaining 180 ms.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

FdStream::FdStream(int fd) : fd_(fd) {}

FdStream::~FdStream() {
  Close();
}

int FdStream::Read(void* buffer, size_t size, int timeout_ms) {
  if (fd_.get() < 0 || closed_.load()) return -1;
  int ready = PollFd(fd_.get(), POLLIN, timeout_ms);
  if (ready <= 0) return ready;
  for (;;) {
    ssize_t n = recv(fd_.get(), buffer, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    // recv returns 0 at the peer's end of stream, which is -1 here; a zero-size read is the only
    // case that returns 0.
    if (n == 0) return size == 0 && !closed_.load() ? 0 : -1;
    if (errno == EINTR) continue;
    // The socket polled readable but had nothing to take, which is reported like a timeout.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Returns the bytes sent, which can be fewer than size if the deadline passes. A negative timeout
// sets the deadline to now, so only what fits without waiting is sent.
int FdStream::Write(const void* data, size_t size, int timeout_ms) {
  if (fd_.get() < 0 || closed_.load()) return -1;
  const auto* bytes = static_cast<const char*>(data);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    ssize_t n = send(fd_.get(), bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (PollFd(fd_.get(), POLLOUT, static_cast<int>(left.count())) < 0) return -1;
  }
  return static_cast<int>(sent);
}

void FdStream::Close() {
  // exchange lets only the first Close call shutdown.
  if (fd_.get() >= 0 && !closed_.exchange(true)) shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace zorvi::platform
