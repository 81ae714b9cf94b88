#include "testserver/common/udp_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace zorvi::testserver {
namespace {

constexpr int kBufferBytes = 4 * 1024 * 1024;
constexpr size_t kLargestDatagram = 65536;

void RaiseBuffer(int fd, int option, int force_option) {
  // The forced form passes the system limit but needs CAP_NET_ADMIN; the plain one is capped.
  if (setsockopt(fd, SOL_SOCKET, force_option, &kBufferBytes, sizeof(kBufferBytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, option, &kBufferBytes, sizeof(kBufferBytes));
  }
}

}  // namespace

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

UdpEndpoint::~UdpEndpoint() {
  Stop();
}

bool UdpEndpoint::Start(const std::string& address, uint16_t port, Handler handler,
                        std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return false;
  }
  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  RaiseBuffer(fd.get(), SO_RCVBUF, SO_RCVBUFFORCE);
  RaiseBuffer(fd.get(), SO_SNDBUF, SO_SNDBUFFORCE);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  stop_read_.Reset(pipe_fds[0]);
  stop_write_.Reset(pipe_fds[1]);
  fd_ = std::move(fd);
  port_ = ntohs(bound.sin_port);
  handler_ = std::move(handler);
  thread_ = std::thread([this] { Receive(); });
  return true;
}

void UdpEndpoint::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  (void)!write(stop_write_.get(), &byte, 1);
  thread_.join();
}

bool UdpEndpoint::SendTo(std::string_view bytes, const sockaddr_in& to) const {
  const ssize_t sent = sendto(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                              reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  return sent == static_cast<ssize_t>(bytes.size());
}

void UdpEndpoint::Receive() {
  std::vector<char> buffer(kLargestDatagram);
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Drain what has queued before polling again: at high packet rates a poll per datagram
    // costs more than the datagram.
    for (;;) {
      Datagram d;
      socklen_t length = sizeof(d.from);
      const ssize_t n = recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&d.from), &length);
      if (n < 0) break;  // EAGAIN, or an ICMP error queued by an earlier send: both pass
      d.arrival_us = SteadyMicros();
      d.bytes = std::string_view(buffer.data(), static_cast<size_t>(n));
      received_.fetch_add(1, std::memory_order_relaxed);
      handler_(d);
    }
  }
}

}  // namespace zorvi::testserver
