/*
 * Runs a UDP listener on its own thread that records each incoming datagram under a mutex, wakes
 * waiters, then hands the datagram to the responder together with a callback that sends replies
 * back to its source. The constructor binds and reads back the real port before starting the
 * thread; the destructor raises a stop flag that the thread notices within one poll interval, then
 * joins it. Free functions build replies by hand and read fields out of captured requests at fixed
 * offsets.
 */
#include "testing/fake_dhcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace zorvi::testing {
namespace {

void PutAddress(Bytes* d, size_t at, uint32_t host_order) {
  // Writes the most significant byte first, so 0x7F000001 lands as 7F 00 00 01.
  for (size_t i = 0; i < 4; ++i) (*d)[at + i] = static_cast<uint8_t>(host_order >> (24 - 8 * i));
}

sockaddr_in Address(uint32_t host_order, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

Bytes BuildDhcpReply(const DhcpReply& r) {
  // The fixed part is zero-filled; the four cookie bytes sit at 236..239 and options are appended
  // from offset 240.
  Bytes d(240, 0);
  d[0] = r.op;
  d[1] = 1;
  d[2] = 6;
  for (size_t i = 0; i < 4; ++i) d[4 + i] = r.xid[i];
  d[10] = 0x80;
  PutAddress(&d, 16, r.yiaddr);
  PutAddress(&d, 20, r.siaddr);
  PutAddress(&d, 24, r.giaddr);
  const uint8_t cookie[4] = {99, 130, 83, 99};
  for (size_t i = 0; i < 4; ++i) d[236 + i] = cookie[i];
  // Changing only the last cookie byte lets a test send a reply whose cookie does not match.
  if (r.bad_cookie) d[239] = 98;
  d.insert(d.end(), r.options.begin(), r.options.end());
  return d;
}

std::array<uint8_t, 4> XidOf(const Bytes& datagram) {
  std::array<uint8_t, 4> xid{};
  if (datagram.size() >= 8) {
    for (size_t i = 0; i < 4; ++i) xid[i] = datagram[4 + i];
  }
  return xid;
}

Bytes RequestedCodesOf(const Bytes& d) {
  size_t at = 240;
  // Walks code, length, value entries from offset 240 until code 255 or the end of data; an entry
  // whose length would run past the end stops the walk and gives an empty result.
  while (at + 2 <= d.size() && d[at] != 255) {
    const size_t length = d[at + 1];
    if (at + 2 + length > d.size()) break;
    if (d[at] == 55) return Bytes(d.begin() + at + 2, d.begin() + at + 2 + length);
    at += 2 + length;
  }
  return {};
}

uint16_t FreeUdpPort() {
  // Binds port 0 and reads back the kernel's choice; the socket closes on return, so the port is
  // only known to have been free at that moment.
  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Address(INADDR_LOOPBACK, 0);
  socklen_t len = sizeof(a);
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free UDP port");
  }
  return ntohs(a.sin_port);
}

FakeDhcpServer::FakeDhcpServer(Responder responder, uint32_t address, uint16_t port)
    : responder_(std::move(responder)) {
  fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) throw std::runtime_error("socket failed");
  const int on = 1;
  setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  sockaddr_in a = Address(address, port);
  socklen_t len = sizeof(a);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("the fake DHCP server cannot bind its port");
  }
  // Reading the port back matters when 0 was asked for; port_ is set before the thread starts, so
  // port() needs no lock.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeDhcpServer::~FakeDhcpServer() {
  // Run checks stop_ only between 50 ms polls, so the join waits up to one poll plus any responder
  // call still running.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::vector<DhcpDatagram> FakeDhcpServer::Received() const {
  MutexLock lock(&mutex_);
  return received_;
}

bool FakeDhcpServer::WaitForDatagrams(size_t n, int timeout_ms) const {
  MutexLock lock(&mutex_);
  // The predicate is evaluated under mutex_, so it sees every recorded datagram; the result is its
  // value when the wait ends.
  return arrived_.WaitFor(&mutex_, std::chrono::milliseconds(timeout_ms),
                          [&]() REQUIRES(mutex_) { return received_.size() >= n; });
}

void FakeDhcpServer::Run() {
  uint8_t buffer[2048];
  while (!stop_.load()) {
    pollfd p{fd_.get(), POLLIN, 0};
    // The 50 ms poll bounds how long a stop request goes unnoticed; time-outs and poll errors just
    // loop.
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // MSG_DONTWAIT keeps a readiness report without data from blocking the loop; failed reads are
    // skipped.
    const ssize_t n = recvfrom(fd_.get(), buffer, sizeof(buffer), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    DhcpDatagram d;
    d.bytes.assign(buffer, buffer + n);
    d.from_address = ntohl(from.sin_addr.s_addr);
    d.from_port = ntohs(from.sin_port);
    d.at = std::chrono::steady_clock::now();
    {
      MutexLock lock(&mutex_);
      received_.push_back(d);
    }
    // The datagram is recorded and waiters woken before the responder runs, so a waiter may see a
    // request before any reply to it is sent.
    arrived_.NotifyAll();
    if (responder_) {
      const int fd = fd_.get();
      // The callback captures the descriptor and source address by value; each call sends one
      // datagram to that source.
      responder_(d, [fd, from](const Bytes& reply) {
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               sizeof(from));
      });
    }
  }
}

}  // namespace zorvi::testing
