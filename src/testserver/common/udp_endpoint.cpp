#include "testserver/common/udp_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace zorvi::testserver {
namespace {

constexpr int kBufferBytes = 4 * 1024 * 1024;
constexpr size_t kLargestDatagram = 65536;

int64_t RealtimeMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The steady-clock time at which the kernel took the datagram in (its SCM_TIMESTAMPNS stamp is
// on the real-time clock: its age is carried over), or `now` when there is no usable stamp.
int64_t ArrivalMicros(msghdr* msg, int64_t now) {
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
    const int64_t age =
        RealtimeMicros() - (static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
    if (age >= 0 && age < 10000000) return now - age;
  }
  return now;
}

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
  // Arrival times from the kernel: a receiving thread that is held back for a moment still
  // learns when each datagram really came.
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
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
      iovec io{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
      msghdr msg{};
      msg.msg_name = &d.from;
      msg.msg_namelen = sizeof(d.from);
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t n = recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
      if (n < 0) break;  // EAGAIN, or an ICMP error queued by an earlier send: both pass
      d.arrival_us = ArrivalMicros(&msg, SteadyMicros());
      d.bytes = std::string_view(buffer.data(), static_cast<size_t>(n));
      received_.fetch_add(1, std::memory_order_relaxed);
      handler_(d);
    }
  }
}

}  // namespace zorvi::testserver
