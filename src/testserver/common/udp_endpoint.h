// A UDP port of the test server: one bound socket and one thread that hands every datagram to
// the service's handler, with the sender's address and the time it arrived. Services that
// answer (capacity, VoIP, SIP, firewall echo) send through the same socket, from any thread.
//
// Start binds and returns at once (port() tells the bound port when 0 was asked); datagrams
// sent after Start returned are received. Stop wakes the receiving thread, joins it and is
// idempotent; the destructor calls it. The handler runs on the receiving thread and must not
// block for long: a service that streams or waits does so on a thread of its own.
//
// The socket's buffers are raised (4 MB, beyond the system limit when the process may) so that
// the server is not the one dropping datagrams at the rates the tests ask for.
//
// Ownership: the endpoint owns its socket and thread; the handler's bytes are valid only during
// the call. Thread safety: Start/Stop from the owning thread; SendTo, port() and the counters
// from any thread. Failure: Start answers false with words; SendTo answers false.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/unique_fd.h"

namespace zorvi::testserver {

struct Datagram {
  std::string_view bytes;
  sockaddr_in from{};
  // Steady-clock time of arrival, in microseconds: when the kernel took the datagram in.
  int64_t arrival_us = 0;
};

class UdpEndpoint {
 public:
  using Handler = std::function<void(const Datagram&)>;

  UdpEndpoint() = default;
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  bool Start(const std::string& address, uint16_t port, Handler handler, std::string* error);
  void Stop();

  uint16_t port() const { return port_.load(); }
  // Sends one datagram; false when the kernel refused it.
  bool SendTo(std::string_view bytes, const sockaddr_in& to) const;
  // Datagrams received so far.
  uint64_t received() const { return received_.load(); }

 private:
  void Receive();

  platform::UniqueFd fd_;
  platform::UniqueFd stop_read_;
  platform::UniqueFd stop_write_;
  Handler handler_;
  std::atomic<uint16_t> port_{0};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Steady-clock microseconds, the time base of Datagram::arrival_us.
int64_t SteadyMicros();

// "a.b.c.d:port" of an IPv4 address, for log lines.
std::string AddressText(const sockaddr_in& address);

}  // namespace zorvi::testserver
