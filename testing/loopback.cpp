#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zorvi::testing {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("getsockname failed");
  }
  return ntohs(a.sin_port);
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog, uint16_t port) {
  fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = Loopback(port);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    throw std::runtime_error("bind failed");
  }
  if (listen(fd_.get(), backlog) != 0) throw std::runtime_error("listen failed");
  port_ = BoundPort(fd_.get());
}

UniqueFd LoopbackListener::Accept(int timeout_ms) {
  if (!WaitReadable(fd_.get(), timeout_ms)) return UniqueFd();
  return UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

LoopbackUdp::LoopbackUdp() {
  fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) throw std::runtime_error("socket failed");
  sockaddr_in a = Loopback(0);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    throw std::runtime_error("bind failed");
  }
  port_ = BoundPort(fd_.get());
}

bool LoopbackUdp::Receive(std::string* out, int timeout_ms) {
  out->clear();
  if (!WaitReadable(fd_.get(), timeout_ms)) return false;
  char buf[65536];
  ssize_t n = recv(fd_.get(), buf, sizeof(buf), 0);
  if (n < 0) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

UniqueFd ConnectLoopback(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port);
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

uint16_t FreePortRun(int count) {
  // Below the ephemeral range, so that connections the test makes meanwhile do not take them.
  constexpr int kLowest = 20000;
  constexpr int kSpan = 12000;
  const auto free_for = [](int type, uint16_t port) {
    UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    return fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  };
  unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
  for (int tries = 0; tries < 200; ++tries) {
    seed = seed * 1103515245u + 12345u;
    const int first = kLowest + static_cast<int>((seed >> 8) % static_cast<unsigned>(kSpan));
    bool all = true;
    for (int p = first; p < first + count && all; ++p) {
      all = free_for(SOCK_STREAM, static_cast<uint16_t>(p)) &&
            free_for(SOCK_DGRAM, static_cast<uint16_t>(p));
    }
    if (all) return static_cast<uint16_t>(first);
  }
  throw std::runtime_error("no run of free ports");
}

}  // namespace zorvi::testing
