// Loopback fixtures: descriptors that close themselves and listeners on 127.0.0.1 port 0.
//
// A LoopbackListener is listening when its constructor returns (listen() has been called), so
// tests connect at once without waiting. All failures throw std::runtime_error: a fixture that
// cannot be built is a broken test environment, not a result.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace zorvi::testing {

using platform::UniqueFd;

class LoopbackListener {
 public:
  // Binds 127.0.0.1:port (0: an ephemeral port) and listens with the given backlog.
  explicit LoopbackListener(int backlog = 16, uint16_t port = 0);

  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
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
  int fd() const { return fd_.get(); }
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
