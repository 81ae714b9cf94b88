// Loopback fixtures: descriptors that close themselves and listeners on 127.0.0.1 port 0.
//
// A LoopbackListener is listening when its constructor returns (listen() has been called), so
// tests connect at once without waiting. All failures throw std::runtime_error: a fixture that
// cannot be built is a broken test environment, not a result.
//
// The sockets are made with platform/socket_api.h, on Linux and on Windows alike. On Linux a
// socket is a descriptor and the fixtures hand it out as a UniqueFd, which the tests pass on to
// descriptor-based code; on Windows a socket is no C runtime descriptor, so there the same name
// stands for the socket's own owner, UniqueSocket (the same calls: get, valid, Release, Reset).
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace zorvi::testing {

#if defined(_WIN32)
using UniqueFd = platform::UniqueSocket;
#else
using platform::UniqueFd;
#endif

class LoopbackListener {
 public:
  // Binds 127.0.0.1:port (0: an ephemeral port) and listens with the given backlog.
  explicit LoopbackListener(int backlog = 16, uint16_t port = 0);

  uint16_t port() const { return port_; }
  platform::SocketHandle fd() const { return fd_.get(); }
  // Accepts one connection within timeout_ms; an invalid UniqueFd on time-out.
  UniqueFd Accept(int timeout_ms = 5000);
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// A UDP socket bound to 127.0.0.1 on an ephemeral port.
class LoopbackUdp {
 public:
  LoopbackUdp();
  uint16_t port() const { return port_; }
  platform::SocketHandle fd() const { return fd_.get(); }
  // One datagram within timeout_ms into *out; false on time-out.
  bool Receive(std::string* out, int timeout_ms = 5000);

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// A connected TCP client to 127.0.0.1:port (blocking).
UniqueFd ConnectLoopback(uint16_t port);

// A first port p such that p .. p + count - 1 are all free on 127.0.0.1 for TCP and for UDP
// right now (tests that ask a server to open a run of ports). Throws when none is found.
uint16_t FreePortRun(int count);

}  // namespace zorvi::testing
