// The firewall engine against plimsek-server on loopback, and against a stand-in server that
// agrees to open ports it leaves closed or half-open (refused connects, a full accept queue).
#include "engine/firewall/firewall_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_log.h"
#include "engine/firewall/firewall_context.h"
#include "engine/firewall/firewall_probe.h"
#include "engine/net/http_exchange.h"
#include "engine/owned_handle.h"
#include "engine/serverconfig/server_config_cache.h"
#include "testing/http/http_test_support.h"
#include "testing/loopback.h"
#include "testing/testserver/test_client.h"

namespace zorvi::component {
namespace {

using engine::FirewallContext;
using OwnedFirewallTest = engine::OwnedHandle<engine::TestHandle, engine::DestroyFirewallTest>;
using Clock = std::chrono::steady_clock;

constexpr int kTcp = engine::kFirewallTcp;
constexpr int kUdp = engine::kFirewallUdp;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class FirewallEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::LogInit(1 << 20);
    engine::ClearServerConfigCache();
    engine::testing::UseNoProxy();
  }
  void TearDown() override {
    test_.Reset();
    engine::ClearServerConfigCache();
  }
  // plimsek-server that may open ports first..last, max_open of them at once for a client.
  void StartServer(uint16_t first, uint16_t last, bool skip_late = false, size_t max_open = 256) {
    testserver::ServerSettings s;
    s.firewall.lowest_port = first;
    s.firewall.highest_port = last;
    s.firewall.skip_late_datagram = skip_late;
    s.firewall.max_open = max_open;
    server_ = std::make_unique<testserver::testing::RunningServer>(s);
    server_text_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  // A server that agrees to every open-port request and opens nothing.
  void StartAgreeingServer() {
    agreeing_ = std::make_unique<engine::testing::HttpTestServer>([](const std::string&) {
      return engine::testing::Reply(engine::testing::HttpAnswer("200 OK", "Status=OK\n"));
    });
    server_text_ = agreeing_->host_text();
  }
  void Create(bool reports = true) {
    ASSERT_EQ(engine::CreateFirewallTest(test_.Receive(), server_text_.c_str(),
                                         reports ? server_text_.c_str() : nullptr, 0),
              engine::kErrNone);
    engine::SetFirewallSid(test_.get(), "fwsid");
    engine::SetFirewallTestSpecId(test_.get(), -12);
  }
  void RunToEnd() {
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(engine::StartFirewallTest(test_.get(), 1), engine::kErrNone);
    elapsed_ms_ = Ms(Clock::now() - start);
  }
  int32_t Status() {
    int32_t s = 0;
    engine::GetFirewallTestStatus(test_.get(), &s);
    return s;
  }
  int32_t Open(int32_t port, int protocol) {
    int32_t r = -9;
    EXPECT_EQ(engine::IsFirewallPortOpen(test_.get(), port, protocol, &r), engine::kErrNone);
    return r;
  }
  const engine::FirewallRange& Range(size_t i) {
    return *static_cast<FirewallContext*>(test_.get())->ranges[i];
  }
  std::vector<int32_t> Results(size_t range, int32_t port) {
    const engine::FirewallRange& r = Range(range);
    const int32_t* p = r.PortResults(port);
    return std::vector<int32_t>(p, p + r.attempts);
  }
  static std::string Log() { return engine::GlobalEngineLog().Text(); }

  std::unique_ptr<testserver::testing::RunningServer> server_;
  std::unique_ptr<engine::testing::HttpTestServer> agreeing_;
  std::string server_text_;
  OwnedFirewallTest test_;
  long elapsed_ms_ = 0;
};

TEST_F(FirewallEngineTest, RangesWithNotOpenedAndOpenedPortsAndOneReportPerBlock) {
  const uint16_t base = zorvi::testing::FreePortRun(6);
  StartServer(base + 2, base + 5);  // base and base + 1 are refused by the server
  Create();
  engine::SetFirewallProxy(test_.get(), 1);
  ASSERT_EQ(engine::AddFirewallPortsEx(test_.get(), kTcp, base + 5, base, 2, 1000, 0),
            engine::kErrNone);  // given the wrong way round
  ASSERT_EQ(engine::AddFirewallPortsEx(test_.get(), kUdp, base, base + 5, 3, 1000, 0),
            engine::kErrNone);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  int32_t open = 0, blocked = 0, not_opened = 0;
  engine::GetFirewallOpenCount(test_.get(), &open);
  engine::GetFirewallBlockedCount(test_.get(), &blocked);
  engine::GetFirewallNotOpenedCount(test_.get(), &not_opened);
  EXPECT_EQ(open, 8);
  EXPECT_EQ(blocked, 0) << "a port the server would not open was not tested: not blocked";
  EXPECT_EQ(not_opened, 4);
  for (int protocol : {kTcp, kUdp}) {
    EXPECT_EQ(Open(base - 1, protocol), -1);
    EXPECT_EQ(Open(base, protocol), engine::kFirewallPortNotOpened);
    EXPECT_EQ(Open(base + 1, protocol), engine::kFirewallPortNotOpened);
    for (int p = base + 2; p <= base + 5; ++p) EXPECT_EQ(Open(p, protocol), 1) << p;
    EXPECT_EQ(Open(base + 6, protocol), -1);
  }
  // Without the time-out check every answer fills its slot.
  for (int32_t v : Results(1, base + 3)) EXPECT_GE(v, 0);
  EXPECT_EQ(Results(0, base), (std::vector<int32_t>{-1, -1}));
  const std::string log = Log();
  EXPECT_NE(log.find("FirewallTest: to TCP port " + std::to_string(base + 2) + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("FirewallTest: to UDP port " + std::to_string(base + 5) + "\n"),
            std::string::npos);
  // Refused by the server: not probed; the audit says why.
  EXPECT_EQ(log.find("FirewallTest: to TCP port " + std::to_string(base) + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("FirewallTest: the server did not open UDP port " + std::to_string(base + 1) +
                     ": port not allowed\n"),
            std::string::npos)
      << log;

  // One report per block; the second is filed under the test id the first was given.
  const auto reports = server_->server().store().Reports();
  ASSERT_EQ(reports.size(), 2u);
  const std::string ports = std::to_string(base) + "-" + std::to_string(base + 5);
  EXPECT_EQ(reports[0].plugin, "firewall");
  EXPECT_EQ(reports[0].body.rfind("plugin=firewall&src=act&ip=", 0), 0u) << reports[0].body;
  EXPECT_NE(reports[0].body.find("&pxy=y&testto=127.0.0.1&testspecid=-12&sid=fwsid"),
            std::string::npos);
  EXPECT_EQ(reports[0].body.find("&testid="), std::string::npos);
  EXPECT_NE(reports[0].body.find("&firewall.ports=" + ports +
                                 "&firewall.tpopen=4&firewall.tpblock=0&firewall.popen=4"
                                 "&firewall.pblock=0&firewall.protocol=tcp&detail.times=p=" +
                                 std::to_string(base) + "T,-1,-1,p="),
            std::string::npos)
      << reports[0].body.substr(0, 400);
  EXPECT_EQ(reports[0].body.find("&firewall.pblocklist="), std::string::npos);
  EXPECT_EQ(reports[0].body.find("&detail.pblock="), std::string::npos);
  EXPECT_NE(reports[1].body.find("&testid=" + std::to_string(reports[0].test_id) + "&"),
            std::string::npos);
  EXPECT_NE(reports[1].body.find("&firewall.tpopen=8&firewall.tpblock=0&firewall.popen=4"
                                 "&firewall.pblock=0&firewall.protocol=udp"),
            std::string::npos);
  int32_t id = 0;
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(engine::GetFirewallReportId(test_.get(), static_cast<int32_t>(i), &id),
              engine::kErrNone);
    EXPECT_EQ(id, reports[i].id);
  }
  EXPECT_EQ(engine::GetFirewallReportId(test_.get(), 2, &id), engine::kErrInvalidParameter);
  engine::GetFirewallTestId(test_.get(), &id);
  EXPECT_EQ(id, reports[0].test_id);
}

// A server that lets a client hold one port at a time: each next port is refused with "too many
// ports open" until the last one closed (soon after its probe was answered), and is asked for
// again until it opens. Every port is tested; none is called blocked.
TEST_F(FirewallEngineTest, TooManyPortsOpenIsAskedAgainUntilThePortOpens) {
  const uint16_t base = zorvi::testing::FreePortRun(6);
  StartServer(base, base + 5, false, /*max_open=*/1);
  Create(false);
  engine::AddFirewallPortsEx(test_.get(), kTcp, base, base + 2, 1, 1000, 0);
  engine::AddFirewallPortsEx(test_.get(), kUdp, base + 3, base + 5, 1, 1000, 0);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  for (int p = base; p <= base + 2; ++p) EXPECT_EQ(Open(p, kTcp), 1) << p << "\n" << Log();
  for (int p = base + 3; p <= base + 5; ++p) EXPECT_EQ(Open(p, kUdp), 1) << p;
  int32_t blocked = -1, not_opened = -1;
  engine::GetFirewallBlockedCount(test_.get(), &blocked);
  engine::GetFirewallNotOpenedCount(test_.get(), &not_opened);
  EXPECT_EQ(blocked, 0);
  EXPECT_EQ(not_opened, 0);
  EXPECT_EQ(Log().find("did not open"), std::string::npos) << Log();
  // Each port waits for the last to close: a quarter second or so, never a time-out.
  EXPECT_LT(elapsed_ms_, 6000);
}

// A server that never lets a port open for long enough: the refusal is asked again only for the
// port's own open time and a second, then the port is reported as not opened, with the reason.
TEST_F(FirewallEngineTest, APortThatStaysRefusedIsNotOpenedWithTheReason) {
  agreeing_ = std::make_unique<engine::testing::HttpTestServer>([](const std::string&) {
    return engine::testing::Reply(
        engine::testing::HttpAnswer("200 OK", "error=Too many ports open\n"));
  });
  server_text_ = agreeing_->host_text();
  const uint16_t port = zorvi::testing::FreePortRun(1);
  Create(false);
  engine::AddFirewallPortsEx(test_.get(), kTcp, port, port, 2, 300, 0);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  EXPECT_EQ(Open(port, kTcp), engine::kFirewallPortNotOpened);
  EXPECT_NE(Log().find("FirewallTest: the server did not open TCP port " + std::to_string(port) +
                       ": Too many ports open\n"),
            std::string::npos)
      << Log();
  // Asked for 300 ms + 1 s, with pauses of 25 ms doubling up to half a second.
  EXPECT_GE(elapsed_ms_, 700);
  EXPECT_LT(elapsed_ms_, 4000);
  EXPECT_GE(agreeing_->requests().size(), 4u);
  EXPECT_LE(agreeing_->requests().size(), 10u);
}

// A server that takes the open-port request and never answers: each port is not opened ("no
// answer from the server") once the client's HTTP limit is up, and the test ends on time.
TEST_F(FirewallEngineTest, ASilentServerLeavesEveryPortNotOpenedWithinTheTimeOuts) {
  agreeing_ = std::make_unique<engine::testing::HttpTestServer>([](const std::string&) {
    engine::testing::HttpTestReply silent;
    silent.hold_open = true;
    return silent;
  });
  server_text_ = agreeing_->host_text();
  engine::HttpLimits limits;
  limits.idle_ms = 300;
  engine::ScopedHttpLimits short_limits(limits);
  const uint16_t base = zorvi::testing::FreePortRun(3);
  Create(false);
  engine::AddFirewallPortsEx(test_.get(), kUdp, base, base + 2, 2, 500, 0);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  for (int p = base; p <= base + 2; ++p) EXPECT_EQ(Open(p, kUdp), engine::kFirewallPortNotOpened);
  EXPECT_EQ(Count(Log(), ": no answer from the server\n"), 3u) << Log();
  EXPECT_LT(elapsed_ms_, 5000) << "three waits of 300 ms, not of the 30 s default";
}

// The probed port's answers come late (after the probe's time-out) or in the reverse order of
// the attempts: late answers are none, reordered ones fill the slots in the order they came.
TEST_F(FirewallEngineTest, LateAndReorderedUdpAnswers) {
  StartAgreeingServer();
  struct Case {
    const char* name;
    int delay_ms;
    int32_t want;
  } cases[] = {{"reversed", 0, engine::kFirewallPortOpen},
               {"late", 700, engine::kFirewallPortBlocked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorvi::testing::UniqueFd echo(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(echo.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t length = sizeof(a);
    getsockname(echo.get(), reinterpret_cast<sockaddr*>(&a), &length);
    const uint16_t port = ntohs(a.sin_port);
    // Takes the three attempts, then answers them last first, after the delay.
    std::thread answering([&] {
      std::vector<std::pair<std::string, sockaddr_in>> got;
      const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
      while (got.size() < 3 && Clock::now() < end) {
        pollfd p{echo.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[64];
        sockaddr_in from{};
        socklen_t from_length = sizeof(from);
        const ssize_t n = recvfrom(echo.get(), buffer, sizeof(buffer), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n > 0) got.emplace_back(std::string(buffer, static_cast<size_t>(n)), from);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      for (auto it = got.rbegin(); it != got.rend(); ++it) {
        sendto(echo.get(), it->first.data(), it->first.size(), 0,
               reinterpret_cast<const sockaddr*>(&it->second), sizeof(it->second));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    test_.Reset();
    Create(false);
    engine::AddFirewallPortsEx(test_.get(), kUdp, port, port, 3, 400, 0);
    RunToEnd();
    answering.join();
    ASSERT_EQ(Status(), engine::kStatusComplete);
    EXPECT_EQ(Open(port, kUdp), c.want);
    EXPECT_LT(elapsed_ms_, 3000);
  }
}

TEST_F(FirewallEngineTest, AttemptsZeroAsksForEveryPortButProbesNone) {
  const uint16_t base = zorvi::testing::FreePortRun(3);
  StartServer(base, base + 2);
  Create(false);
  engine::AddFirewallPorts(test_.get(), kUdp, base, base + 2, 0);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  int32_t blocked = 0;
  engine::GetFirewallBlockedCount(test_.get(), &blocked);
  EXPECT_EQ(blocked, 3);
  // The server writes a request's log line once its answer is out: await the last one.
  const auto asked = [this] {
    size_t n = 0;
    for (const std::string& line : server_->log_lines()) {
      n += line.find("/plimsek/plugin/firewall/openport?port=") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
  while (asked() < 3 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(asked(), 3u);
  EXPECT_EQ(server_->server().store().Reports().size(), 0u) << "no report server, no report";
}

TEST_F(FirewallEngineTest, OneConnectionEndsTheTcpProbeFiftyMillisecondsLater) {
  StartAgreeingServer();
  // An accept queue of one that is never served: the first connect completes, the kernel drops
  // the later SYNs (their retry comes after a second).
  zorvi::testing::LoopbackListener full(0);
  Create(false);
  engine::AddFirewallPortsEx(test_.get(), kTcp, full.port(), full.port(), 3, 1500, 0);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  EXPECT_EQ(Open(full.port(), kTcp), 1);
  const std::vector<int32_t> r = Results(0, full.port());
  EXPECT_GE(r[0], 0);
  EXPECT_EQ(r[1], -1);
  EXPECT_EQ(r[2], -1);
  EXPECT_LT(elapsed_ms_, 900) << "the probe waits 50 ms after the first connection, not 1500";
  const std::string log = Log();
  EXPECT_EQ(Count(log, " --\n"), 2u) << log;
}

TEST_F(FirewallEngineTest, RefusedConnectsAndIcmpUnreachableAreNoAnswer) {
  StartAgreeingServer();
  const uint16_t closed = zorvi::testing::FreePortRun(1);
  Create(false);
  engine::AddFirewallPortsEx(test_.get(), kTcp, closed, closed, 2, 1500, 0);
  engine::AddFirewallPortsEx(test_.get(), kUdp, closed, closed, 2, 300, 0);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  EXPECT_EQ(Open(closed, kTcp), 0);
  EXPECT_EQ(Open(closed, kUdp), 0);
  EXPECT_EQ(Results(0, closed), (std::vector<int32_t>{-1, -1}));
  EXPECT_EQ(Results(1, closed), (std::vector<int32_t>{-1, -1}));
  // Refused connects cannot complete later: the TCP probe does not sit out its time-out.
  EXPECT_LT(elapsed_ms_, 1400);
}

TEST(FirewallConnectTest, OnlyACompletedConnectCounts) {
  const auto loopback = [](uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  };
  const auto writable = [](int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 3000) == 1;
  };
  zorvi::testing::LoopbackListener listener;
  zorvi::testing::UniqueFd connected(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  sockaddr_in a = loopback(listener.port());
  connect(connected.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ASSERT_TRUE(writable(connected.get()));
  EXPECT_TRUE(engine::TcpConnectCompleted(connected.get()));

  zorvi::testing::UniqueFd refused(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  a = loopback(zorvi::testing::FreePortRun(1));
  connect(refused.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ASSERT_TRUE(writable(refused.get()));
  EXPECT_FALSE(engine::TcpConnectCompleted(refused.get()));

  zorvi::testing::UniqueFd never(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(writable(never.get())) << "an unconnected socket polls writable";
  EXPECT_FALSE(engine::TcpConnectCompleted(never.get()));
}

TEST_F(FirewallEngineTest, UdpTimeoutCheckPasses) {
  const uint16_t port = zorvi::testing::FreePortRun(1);
  StartServer(port, port);
  Create(false);
  engine::AddFirewallPortsEx(test_.get(), kUdp, port, port, 2, 300, 1);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  EXPECT_EQ(Open(port, kUdp), 1);
  const std::vector<int32_t> r = Results(0, port);
  EXPECT_GE(r[0], 290) << "slot 0 is the time of the late datagram";
  EXPECT_EQ(r[1], -1) << "echoes fill no slot in the time-out check";
  EXPECT_NE(Log().find("FirewallTest: to UDP port " + std::to_string(port) +
                       "\nPerforming firewall timeout check...\nPassed\n"),
            std::string::npos)
      << Log();
}

TEST_F(FirewallEngineTest, UdpTimeoutCheckFailsWithoutTheLateDatagram) {
  const uint16_t port = zorvi::testing::FreePortRun(1);
  StartServer(port, port, /*skip_late=*/true);
  Create(false);
  engine::SetFirewallCheckGraceForTesting(test_.get(), 200);
  engine::AddFirewallPortsEx(test_.get(), kUdp, port, port, 1, 200, 1);
  RunToEnd();
  ASSERT_EQ(Status(), engine::kStatusComplete);
  EXPECT_EQ(Open(port, kUdp), 0);
  EXPECT_EQ(Results(0, port), (std::vector<int32_t>{-1}));
  EXPECT_NE(Log().find("Performing firewall timeout check...\nFailed\n --\n"), std::string::npos)
      << Log();
}

// Every port at the most attempts a port may have: 19.7 million results, which the range holds
// and probes (it was once skipped for its size, so that its ports were never counted and the
// page's progress never moved). The server opens none of them: each is answered at once.
TEST_F(FirewallEngineTest, AWholeRangeAtTheAttemptsCapIsProbedNotSkipped) {
  StartServer(65535, 65535);
  Create(false);
  ASSERT_EQ(engine::AddFirewallPorts(test_.get(), kTcp, 1, 65535, engine::kFirewallMaxAttempts),
            engine::kErrNone);
  ASSERT_EQ(engine::StartFirewallTest(test_.get(), 0), engine::kErrNone);
  int32_t not_opened = 0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (not_opened < 3 && Status() < engine::kStatusComplete && Clock::now() < end) {
    engine::GetFirewallNotOpenedCount(test_.get(), &not_opened);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(not_opened, 3);
  EXPECT_EQ(Status(), engine::kStatusTesting) << "the range is being probed";
  ASSERT_EQ(engine::TerminateFirewallTest(test_.get()), engine::kErrNone);
  EXPECT_EQ(Status(), engine::kStatusTerminated);
}

TEST_F(FirewallEngineTest, TerminateEndsWithStatusNine) {
  StartAgreeingServer();
  const uint16_t base = zorvi::testing::FreePortRun(20);
  Create(false);
  engine::AddFirewallPortsEx(test_.get(), kUdp, base, base + 19, 1, 2000, 0);
  ASSERT_EQ(engine::StartFirewallTest(test_.get(), 0), engine::kErrNone);
  ASSERT_TRUE(agreeing_->WaitForRequests(1));
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(engine::TerminateFirewallTest(test_.get()), engine::kErrNone);
  EXPECT_LT(Ms(Clock::now() - start), 1900) << "a probe stops waiting when asked to end";
  EXPECT_EQ(Status(), engine::kStatusTerminated);
  int32_t v = 0;
  EXPECT_EQ(engine::IsFirewallPortOpen(test_.get(), base, kUdp, &v), engine::kErrNoData);
  EXPECT_NE(Log().find("Terminating Test\n"), std::string::npos);
  EXPECT_NE(Log().find("Test Terminated\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::component
