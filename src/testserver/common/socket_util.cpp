/*
 * Wraps the few POSIX socket calls the test server's services share. ListenTcp chooses IPv4 or
 * IPv6 by whether the address holds a colon, then binds, listens and reports the bound port.
 * WaitForEvents is the one poll loop that every wait here goes through, pairing the socket with a
 * stop descriptor. SendAll and DrainBeforeClose build their time-limited sends and reads on it.
 */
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
  sockaddr_storage storage{};
  socklen_t length = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr) != 1) {
      *error = "not an IPv6 address: " + address;
      return UniqueFd();
    }
    length = sizeof(sockaddr_in6);
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr->sin_addr) != 1) {
      *error = "not an IPv4 address: " + address;
      return UniqueFd();
    }
    length = sizeof(sockaddr_in);
  }
  UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return UniqueFd();
  }
  // A restarted server must be able to take its port back while old connections linger.
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (v6) {
    // "::" serves IPv4 clients too, whatever the system's default for new sockets says.
    int zero = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // IPv6 addresses are bracketed so the port after the colon reads apart from the address, e.g.
    // "[::1]:8080".
    const std::string shown = v6 ? "[" + address + "]" : address;
    *error = "bind " + shown + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return UniqueFd();
  }
  if (listen(fd.get(), backlog) != 0) {
    *error = std::string("listen: ") + std::strerror(errno);
    return UniqueFd();
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    *error = std::string("getsockname: ") + std::strerror(errno);
    return UniqueFd();
  }
  *bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

std::string PeerAddress(int fd, uint16_t* port) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  *port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "0.0.0.0";
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    *port = ntohs(v4->sin_port);
    return text;
  }
  if (peer.ss_family != AF_INET6) return "0.0.0.0";
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
  *port = ntohs(v6->sin6_port);
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    // An IPv4 client of a dual-stack listener is shown (and treated) as the IPv4 client it is.
    inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
  }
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
    // A signal restarts the poll with the full timeout again, so a wait can last longer than
    // timeout_ms.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::kError;
    if (n == 0) return Wait::kTimeout;
    // Stop is checked before the socket, so a stopped wait wins even when data is ready at the
    // same time.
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
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT means
    // time passes only in the wait below, where stop is noticed.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The timeout applies to each stall, not to the whole send: a slow peer that takes some bytes
    // every few seconds keeps the send going.
    if (WaitFor(fd, POLLOUT, stop_fd, timeout_ms) != Wait::kReady) return false;
  }
  return true;
}

void DrainBeforeClose(int fd, int stop_fd, size_t max_bytes, int max_ms, int max_silence_ms) {
  // Half-closing tells the peer the answer is complete while its input can still be read.
  shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  size_t dropped = 0;
  char buffer[16384];
  while (dropped < max_bytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    // Each wait is the shorter of the time left and the allowed silence; with max_ms 2000 and
    // max_silence_ms 500, it waits 500 ms after 1200 ms have gone and 200 ms after 1800 ms.
    int wait_ms = static_cast<int>(std::min<int64_t>(left, max_silence_ms));
    if (WaitFor(fd, POLLIN, stop_fd, wait_ms) != Wait::kReady) return;
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace zorvi::testserver
