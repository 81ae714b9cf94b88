// The open-port service over loopback, as the agent's engine asks it.
#include "testserver/firewall/firewall_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "testing/testserver/test_client.h"

namespace zorvi::testserver {
namespace {

using platform::UniqueFd;
using testing::EngineGet;
using testing::Exchange;
using testing::RunningServer;

// Drives the open-port service end to end over loopback, as the agent's engine would: each test
// starts a RunningServer on a kernel-chosen port, asks it to open ports with engine-style GET
// requests, then probes those ports with plain sockets. The helpers build loopback addresses, find
// a port free for both protocols, try a TCP connect, trade UDP datagrams with a poll time-out, and
// send a request from a second loopback address so the server sees another client. Start forces
// lowest_port to 1024, while StartAsGiven keeps the settings exactly as passed. AwaitClosed polls
// open_ports() until it reaches zero or its time runs out.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

// A port that is free for both protocols right now.
uint16_t FreePort() {
  // Up to 50 tries: binding to port 0 lets the kernel pick a TCP port, getsockname reads it back,
  // and UDP must then bind the same number, otherwise another round starts. Both sockets close on
  // return, so the port is only likely free and is not reserved; 0 means every try failed.
  for (int i = 0; i < 50; ++i) {
    UniqueFd tcp(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(0);
    bind(tcp.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&a), &length);
    UniqueFd udp(socket(AF_INET, SOCK_DGRAM, 0));
    if (bind(udp.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return ntohs(a.sin_port);
  }
  return 0;
}

bool Connects(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = Loopback(port);
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

// A UDP socket connected to the port; Receive answers the next datagram or "".
class UdpClient {
 public:
  // Connecting the UDP socket fixes its peer, so send needs no address and recv only takes
  // datagrams from the service's port.
  explicit UdpClient(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const sockaddr_in a = Loopback(port);
    connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a));
  }
  // The send result is dropped; a lost probe then shows up as an empty Receive.
  void Send(const std::string& text) { (void)!send(fd_.get(), text.data(), text.size(), 0); }
  std::string Receive(int timeout_ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    // poll returns 1 only when a datagram is readable within timeout_ms; a time-out (0) or an
    // error (-1) both yield "".
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buffer[256];
    const ssize_t n = recv(fd_.get(), buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  UniqueFd fd_;
};

// The request from another loopback address: a second client, as the server sees it.
testing::RawResponse ExchangeFrom(const char* source, uint16_t port, const std::string& request) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from = Loopback(0);
  inet_pton(AF_INET, source, &from.sin_addr);
  const sockaddr_in to = Loopback(port);
  testing::RawResponse response;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 ||
      !testing::SendBytes(fd.get(), request)) {
    // A failed bind, connect or send returns the default response, so the caller's status and body
    // checks fail.
    return response;
  }
  std::string buffer;
  testing::ReadResponse(fd.get(), &buffer, &response);
  return response;
}

class FirewallServiceTest : public ::testing::Test {
 protected:
  void Start(FirewallSettings firewall = {}) {
    // With lowest_port at 1024, a low port such as 80 is refused as outside the allowed range, not
    // for lack of the right to bind it.
    firewall.lowest_port = 1024;
    StartAsGiven(firewall);
  }
  void StartAsGiven(const FirewallSettings& firewall) {
    ServerSettings s;
    s.port = 0;
    s.quiet = true;
    s.firewall = firewall;
    server_ = std::make_unique<RunningServer>(s);
  }
  static std::string Query(uint16_t port, const char* prot, int ms) {
    return "port=" + std::to_string(port) + "&threadtimeout=" + std::to_string(ms) +
           "&prot=" + prot + "&ip=127.0.0.1&tok=4711";
  }
  testing::RawResponse Open(const std::string& query) {
    return Exchange(server_->port(),
                    EngineGet("127.0.0.1", "/plimsek/plugin/firewall/openport?" + query));
  }
  testing::RawResponse Open(uint16_t port, const char* prot, int ms) {
    return Open(Query(port, prot, ms));
  }
  testing::RawResponse OpenFrom(const char* client, uint16_t port, const char* prot, int ms) {
    return ExchangeFrom(
        client, server_->port(),
        EngineGet("127.0.0.1", "/plimsek/plugin/firewall/openport?" + Query(port, prot, ms)));
  }
  bool AwaitClosed(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Polls every 10 ms and returns true as soon as the service reports no open port, TCP or UDP.
    while (server_->server().firewall_service().open_ports() != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::unique_ptr<RunningServer> server_;
};

TEST_F(FirewallServiceTest, TcpListenerAcceptsUntilItsTimeIsUp) {
  Start();
  const uint16_t port = FreePort();
  // Long enough that a machine holding the test back still connects twice in time.
  const testing::RawResponse r = Open(port, "tcp", 1500);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "status=ok\n");
  EXPECT_TRUE(Connects(port));
  EXPECT_TRUE(Connects(port));
  // The port was asked for 1500 ms; 10 s leaves room for a slow machine.
  ASSERT_TRUE(AwaitClosed(10000));
  // The count drops as the listener is being closed: give the close itself a moment.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool refused = !Connects(port);
  while (!refused && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    refused = !Connects(port);
  }
  EXPECT_TRUE(refused);
}

TEST_F(FirewallServiceTest, UdpEchoAnswersProbesOnly) {
  Start();
  const uint16_t port = FreePort();
  // The protocol is given in upper case here and still accepted.
  ASSERT_EQ(Open(port, "UDP", 2000).body, "status=ok\n");
  UdpClient client(port);
  client.Send("test");
  EXPECT_EQ(client.Receive(3000), "test");
  client.Send("hello");
  // A 100-byte datagram that starts with "test" is longer than kLargestProbe (64), and "hello"
  // lacks the prefix, so neither may be echoed within 200 ms.
  client.Send(std::string(100, 't').replace(0, 4, "test"));  // too long to be a probe
  EXPECT_EQ(client.Receive(200), "");
}

TEST_F(FirewallServiceTest, TimeoutCheckSendsOneLateDatagramAfterTheRequestedTime) {
  Start();
  const uint16_t port = FreePort();
  ASSERT_EQ(Open(port, "udp", 5000).body, "status=ok\n");
  UdpClient client(port);
  const auto sent = std::chrono::steady_clock::now();
  // Two time-out checks with 400 ms: each is echoed at once, and then a single late copy of the
  // last one follows, timed from that last datagram.
  client.Send("test,0,4711,400");
  client.Send("test,1,4711,400");
  EXPECT_EQ(client.Receive(3000), "test,0,4711,400");
  EXPECT_EQ(client.Receive(3000), "test,1,4711,400");
  EXPECT_EQ(client.Receive(3000), "test,1,4711,400");
  const auto waited = std::chrono::steady_clock::now() - sent;
  // 395 rather than 400 ms allows for clock granularity between the client's and the server's
  // timers.
  EXPECT_GE(waited, std::chrono::milliseconds(395));
  EXPECT_EQ(client.Receive(800), "") << "only one late datagram";
}

TEST_F(FirewallServiceTest, LateDatagramCanBeSwitchedOffForTests) {
  FirewallSettings f;
  // With the late datagram switched off, the check is still echoed once, but nothing follows
  // within 600 ms, well past its 100 ms.
  f.skip_late_datagram = true;
  Start(f);
  const uint16_t port = FreePort();
  ASSERT_EQ(Open(port, "udp", 3000).body, "status=ok\n");
  UdpClient client(port);
  client.Send("test,0,1,100");
  EXPECT_EQ(client.Receive(3000), "test,0,1,100");
  EXPECT_EQ(client.Receive(600), "");
}

TEST_F(FirewallServiceTest, RefusalsAndBadRequests) {
  FirewallSettings f;
  f.max_open = 1;
  Start(f);
  // Port 80 lies below lowest_port 1024; the refusal is still a 200 answer, not a 400.
  EXPECT_EQ(Open(80, "tcp", 100).body, "error=port not allowed\n");
  EXPECT_EQ(Open(80, "tcp", 100).status, 200);

  // A port the server cannot bind.
  UniqueFd taken(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(0);
  // A bound and listening socket holds a kernel-chosen port, so the service's own bind fails and
  // it answers "port in use".
  ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t length = sizeof(a);
  getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &length);
  ASSERT_EQ(listen(taken.get(), 1), 0);
  EXPECT_EQ(Open(ntohs(a.sin_port), "tcp", 100).body, "error=port in use\n");

  const uint16_t first = FreePort();
  // With max_open 1 this open takes the client's only slot; asking for the same port again reuses
  // the hold, while any new port, even UDP, is one too many.
  ASSERT_EQ(Open(first, "tcp", 5000).body, "status=ok\n");
  // The same port again keeps it open; another one is one too many.
  EXPECT_EQ(Open(first, "tcp", 5000).body, "status=ok\n");
  EXPECT_EQ(Open(FreePort(), "udp", 100).body, "error=too many ports open\n");

  // Each malformed query must get 400: empty, a port beyond 16 bits, port 0, a non-digit port, a
  // negative time, an unknown protocol, a missing threadtimeout, and a leading plus sign.
  for (const char* query :
       {"", "port=70000&threadtimeout=100&prot=tcp", "port=0&threadtimeout=100&prot=tcp",
        "port=x&threadtimeout=100&prot=tcp", "port=2000&threadtimeout=-1&prot=tcp",
        "port=2000&threadtimeout=100&prot=sctp", "port=2000&prot=tcp",
        "port=+2000&threadtimeout=100&prot=tcp"}) {
    const testing::RawResponse r = Open(query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "error=bad request\n") << query;
  }
  // None of the refused or bad requests opened anything; only `first` is still open.
  EXPECT_EQ(server_->server().firewall_service().open_ports(), 1u);
}

// A port asked for a minute closes soon after its probe was answered, so that ports do not
// pile up while a client tests a long block; a time-out check holds it until its late datagram.
TEST_F(FirewallServiceTest, AnsweredPortsCloseSoonAfterTheirProbe) {
  Start();
  const uint16_t tcp = FreePort();
  // 60000 ms is asked, yet AwaitClosed(5000) succeeds only because the hold ends shortly after the
  // connection answers the probe.
  ASSERT_EQ(Open(tcp, "tcp", 60000).body, "status=ok\n");
  EXPECT_TRUE(Connects(tcp));
  EXPECT_TRUE(AwaitClosed(5000)) << "held for its minute after the connection";

  const uint16_t udp = FreePort();
  ASSERT_EQ(Open(udp, "udp", 60000).body, "status=ok\n");
  UdpClient client(udp);
  client.Send("test");
  EXPECT_EQ(client.Receive(3000), "test");
  EXPECT_TRUE(AwaitClosed(5000)) << "held for its minute after the echo";

  const uint16_t check = FreePort();
  ASSERT_EQ(Open(check, "udp", 60000).body, "status=ok\n");
  UdpClient checker(check);
  const auto sent = std::chrono::steady_clock::now();
  // A time-out check of 1000 ms keeps the port open past the linger until its late datagram has
  // gone out; 995 allows for timer slack.
  checker.Send("test,0,4711,1000");
  EXPECT_EQ(checker.Receive(3000), "test,0,4711,1000");
  EXPECT_EQ(checker.Receive(5000), "test,0,4711,1000") << "the late datagram still comes";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(995));
  EXPECT_TRUE(AwaitClosed(5000));
}

// Each client (the address its request comes from) may hold max_open ports, whatever another
// holds; a port open for one is held for the other too when asked for.
TEST_F(FirewallServiceTest, PortsAreCountedPerClient) {
  FirewallSettings f;
  f.max_open = 2;
  Start(f);
  const uint16_t p1 = FreePort(), p2 = FreePort(), p3 = FreePort(), p4 = FreePort();
  ASSERT_EQ(OpenFrom("127.0.0.1", p1, "tcp", 60000).body, "status=ok\n");
  ASSERT_EQ(OpenFrom("127.0.0.1", p2, "udp", 60000).body, "status=ok\n");
  EXPECT_EQ(OpenFrom("127.0.0.1", p3, "tcp", 60000).body, "error=too many ports open\n");
  EXPECT_EQ(OpenFrom("127.0.0.2", p3, "tcp", 60000).body, "status=ok\n")
      << "another client's ports do not count against this one";
  EXPECT_EQ(OpenFrom("127.0.0.2", p1, "tcp", 60000).body, "status=ok\n") << "held for both";
  EXPECT_EQ(OpenFrom("127.0.0.2", p4, "udp", 60000).body, "error=too many ports open\n");
  const FirewallService& service = server_->server().firewall_service();
  EXPECT_EQ(service.ports_held_by(0x7F000001), 2u);
  EXPECT_EQ(service.ports_held_by(0x7F000002), 2u);
  // Four holds but only three ports, since p1 is shared.
  EXPECT_EQ(service.open_ports(), 3u);
}

// Ports below 1024 are opened when the server may bind them (root, or CAP_NET_BIND_SERVICE),
// by default; without the right the refusal says why.
TEST_F(FirewallServiceTest, PortsBelow1024OpenWhenTheServerMayBindThem) {
  StartAsGiven(FirewallSettings());
  uint16_t low = 0;
  // Scans 1023 down to 901 for a port this process can bind; without the right to bind low ports
  // every try fails and `low` stays 0, which only the root branch uses.
  for (uint16_t candidate = 1023; candidate > 900 && low == 0; --candidate) {
    UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Loopback(candidate);
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) low = candidate;
  }
  // Without root the default settings must refuse port 1000 and name the missing capability.
  if (geteuid() != 0) {
    EXPECT_EQ(Open(1000, "tcp", 100).body,
              "error=port not allowed: below 1024 needs CAP_NET_BIND_SERVICE\n");
    return;
  }
  ASSERT_NE(low, 0) << "a free port below 1024";
  EXPECT_EQ(Open(low, "tcp", 2000).body, "status=ok\n");
  EXPECT_TRUE(Connects(low));
}

TEST_F(FirewallServiceTest, PortsNeverStayOpenLongerThanAllowed) {
  FirewallSettings f;
  // max_open_ms 200 caps the requested hour, so the port must close well within 5 s.
  f.max_open_ms = 200;
  Start(f);
  const uint16_t port = FreePort();
  ASSERT_EQ(Open(port, "tcp", 3600000).body, "status=ok\n");
  EXPECT_TRUE(AwaitClosed(5000));
}

TEST_F(FirewallServiceTest, StopClosesEveryPort) {
  Start();
  const uint16_t tcp = FreePort();
  const uint16_t udp = FreePort();
  ASSERT_EQ(Open(tcp, "tcp", 60000).body, "status=ok\n");
  ASSERT_EQ(Open(udp, "udp", 60000).body, "status=ok\n");
  EXPECT_EQ(server_->server().firewall_service().open_ports(), 2u);
  // Destroying the server stops the service, which closes every port before the reset returns.
  server_.reset();
  EXPECT_FALSE(Connects(tcp));
}

}  // namespace
}  // namespace zorvi::testserver
