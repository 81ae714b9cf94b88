// A DHCP server stand-in for tests that point the agent's discovery at loopback (see
// engine/dhcp/dhcp_endpoints.h), and the replies it sends, built by hand from the RFC 2131
// layout rather than by the engine's own code.
//
// FakeDhcpServer binds a UDP port (127.0.0.1, an ephemeral port, by default), records every
// datagram with its arrival time and source, and hands each to a responder that may send any
// number of replies back to the source: an offer, foreign or broken datagrams, a flood, or
// nothing at all.
//
// Ownership: the server owns its socket and its receiving thread, joined by the destructor.
// Thread safety: the responder runs on the receiving thread; the readers may be called from
// any thread. Failure: a server that cannot bind throws std::runtime_error (a broken test
// environment, not a result).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/unique_fd.h"

namespace zorvi::testing {

using Bytes = std::vector<uint8_t>;

struct DhcpDatagram {
  Bytes bytes;
  uint32_t from_address = 0;  // host order
  uint16_t from_port = 0;
  std::chrono::steady_clock::time_point at;
};

struct DhcpReply {
  uint8_t op = 2;  // BOOTREPLY
  std::array<uint8_t, 4> xid{};
  uint32_t yiaddr = 0;  // host order
  uint32_t siaddr = 0;
  uint32_t giaddr = 0;
  bool bad_cookie = false;
  Bytes options;  // written as given after the cookie
};

// The 240-byte fixed part followed by reply.options.
Bytes BuildDhcpReply(const DhcpReply& reply);
// The xid bytes (offset 4..7) of a datagram; zeros when it is shorter.
std::array<uint8_t, 4> XidOf(const Bytes& datagram);
// The option codes of a DISCOVER's option 55, or empty.
Bytes RequestedCodesOf(const Bytes& discover);

// A UDP port that was free on 127.0.0.1 a moment ago.
uint16_t FreeUdpPort();

class FakeDhcpServer {
 public:
  using Send = std::function<void(const Bytes&)>;
  using Responder = std::function<void(const DhcpDatagram& request, const Send& reply)>;

  // address and port: where to listen (host order; port 0 picks one). broadcast: SO_BROADCAST,
  // for a server bound to the wildcard address in a namespace.
  explicit FakeDhcpServer(Responder responder = nullptr, uint32_t address = 0x7F000001,
                          uint16_t port = 0);
  ~FakeDhcpServer();
  FakeDhcpServer(const FakeDhcpServer&) = delete;
  FakeDhcpServer& operator=(const FakeDhcpServer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<DhcpDatagram> Received() const;
  // True once n datagrams have arrived; false after timeout_ms.
  bool WaitForDatagrams(size_t n, int timeout_ms) const;

 private:
  void Run();

  Responder responder_;
  platform::UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards what has been received.
  mutable Mutex mutex_;
  mutable CondVar arrived_;
  std::vector<DhcpDatagram> received_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace zorvi::testing
