// The loopback fixtures over the platform's socket calls (platform/socket_api.h), so that the
// same fixture serves the Linux tests and the Windows ones under Wine.
#include "testing/loopback.h"

#include <stdexcept>

#include "platform/socket_api.h"
#include "platform/socket_startup.h"
#include "platform/system_info.h"

namespace zorvi::testing {
namespace {

using platform::Ipv4Endpoint;
using platform::SocketKind;

constexpr uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1

// A new socket of the kind. WinSock answers nothing before its start-up, which a test may not
// have made yet; on Linux the start-up only keeps SIGPIPE away, which the tests want as well.
UniqueFd NewSocket(SocketKind kind) {
  platform::SocketLibraryStartup(2, 2);
  return UniqueFd(platform::OpenSocket(kind));
}

bool BindLoopback(const UniqueFd& socket, uint16_t port) {
  return platform::BindSocket(socket.get(), Ipv4Endpoint{kLoopbackAddress, port}) == 0;
}

uint16_t BoundPort(const UniqueFd& socket) {
  Ipv4Endpoint local;
  if (!platform::LocalEndpoint(socket.get(), &local)) {
    throw std::runtime_error("getsockname failed");
  }
  return local.port;
}

bool WaitReadable(const UniqueFd& socket, int timeout_ms) {
  platform::PollEntry entry{socket.get(), platform::kPollIn, 0};
  return platform::PollSockets(&entry, 1, timeout_ms) > 0;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog, uint16_t port) {
  fd_ = NewSocket(SocketKind::kTcp);
  if (!fd_.valid()) throw std::runtime_error("socket failed");
  platform::SetReuseAddress(fd_.get(), true);
  if (!BindLoopback(fd_, port)) throw std::runtime_error("bind failed");
  if (platform::ListenSocket(fd_.get(), backlog) != 0) throw std::runtime_error("listen failed");
  port_ = BoundPort(fd_);
}

UniqueFd LoopbackListener::Accept(int timeout_ms) {
  if (!WaitReadable(fd_, timeout_ms)) return UniqueFd();
  return UniqueFd(platform::AcceptSocket(fd_.get()));
}

LoopbackUdp::LoopbackUdp() {
  fd_ = NewSocket(SocketKind::kUdp);
  if (!fd_.valid()) throw std::runtime_error("socket failed");
  if (!BindLoopback(fd_, 0)) throw std::runtime_error("bind failed");
  port_ = BoundPort(fd_);
}

bool LoopbackUdp::Receive(std::string* out, int timeout_ms) {
  out->clear();
  if (!WaitReadable(fd_, timeout_ms)) return false;
  char buf[65536];
  const platform::IoResult n = platform::ReceiveBytes(fd_.get(), buf, sizeof(buf), 0);
  if (n < 0) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

UniqueFd ConnectLoopback(uint16_t port) {
  UniqueFd fd = NewSocket(SocketKind::kTcp);
  if (!fd.valid() || platform::ConnectSocket(fd.get(), Ipv4Endpoint{kLoopbackAddress, port}) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

uint16_t FreePortRun(int count) {
  // Below the ephemeral range, so that connections the test makes meanwhile do not take them.
  constexpr int kLowest = 20000;
  constexpr int kSpan = 12000;
  const auto free_for = [](SocketKind kind, uint16_t port) {
    UniqueFd fd = NewSocket(kind);
    return fd.valid() && BindLoopback(fd, port);
  };
  unsigned seed = static_cast<unsigned>(platform::CurrentProcessId()) * 2654435761u;
  for (int tries = 0; tries < 200; ++tries) {
    seed = seed * 1103515245u + 12345u;
    const int first = kLowest + static_cast<int>((seed >> 8) % static_cast<unsigned>(kSpan));
    bool all = true;
    for (int p = first; p < first + count && all; ++p) {
      all = free_for(SocketKind::kTcp, static_cast<uint16_t>(p)) &&
            free_for(SocketKind::kUdp, static_cast<uint16_t>(p));
    }
    if (all) return static_cast<uint16_t>(first);
  }
  throw std::runtime_error("no run of free ports");
}

}  // namespace zorvi::testing
