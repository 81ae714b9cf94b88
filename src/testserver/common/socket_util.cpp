#include "testserver/common/socket_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zorvi::testserver {

UniqueFd ListenTcp(const std::string& address, uint16_t port, int backlog, uint16_t* bound_port,
                   std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return UniqueFd();
  }
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return UniqueFd();
  }
  // A restarted server must be able to take its port back while old connections linger.
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return UniqueFd();
  }
  if (listen(fd.get(), backlog) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return UniqueFd();
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    *error = std::string("getsockname: ") + std::strerror(errno);
    return UniqueFd();
  }
  *bound_port = ntohs(bound.sin_port);
  return fd;
}

std::string PeerAddress(int fd, uint16_t* port) {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  *port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      peer.sin_family != AF_INET) {
    return "0.0.0.0";
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  *port = ntohs(peer.sin_port);
  return text;
}

Wait WaitFor(int fd, short events, int stop_fd, int timeout_ms) {
  short revents = 0;
  return WaitForEvents(fd, events, stop_fd, timeout_ms, &revents);
}

Wait WaitForEvents(int fd, short events, int stop_fd, int timeout_ms, short* revents) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  nfds_t count = stop_fd >= 0 ? 2 : 1;
  *revents = 0;
  for (;;) {
    int n = poll(fds, count, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::kError;
    if (n == 0) return Wait::kTimeout;
    if (count == 2 && (fds[1].revents & POLLIN)) return Wait::kStopped;
    // Hang-up and error count as ready: the following read or send reports what happened.
    *revents = fds[0].revents;
    return Wait::kReady;
  }
}

size_t QueuedInput(int fd) {
  int queued = 0;
  if (ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<size_t>(queued);
}

bool SendAll(int fd, std::string_view data, int stop_fd, int timeout_ms) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (WaitFor(fd, POLLOUT, stop_fd, timeout_ms) != Wait::kReady) return false;
  }
  return true;
}

void DrainBeforeClose(int fd, int stop_fd, size_t max_bytes, int max_ms, int max_silence_ms) {
  shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  size_t dropped = 0;
  char buffer[16384];
  while (dropped < max_bytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    int wait_ms = static_cast<int>(std::min<int64_t>(left, max_silence_ms));
    if (WaitFor(fd, POLLIN, stop_fd, wait_ms) != Wait::kReady) return;
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace zorvi::testserver
