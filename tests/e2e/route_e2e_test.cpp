// The route test end to end: page client → agent → engine → reference server, over a fake ICMP
// network that both the agent and the server (in this process) trace through, and once over
// real ICMP to 127.0.0.1 where this process may open an ICMP socket.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/icmp_echo.h"
#include "testing/fake_icmp.h"
#include "tests/e2e/agent_fixture.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using V = std::vector<std::string>;
using testing::FakeHop;
using testing::Ip;

// These are message prefixes; With strips them so the checks compare only the text that follows.
constexpr const char* kStart = "%%010100010100020000";
constexpr const char* kProgress = "%%010100010401020023";
constexpr const char* kResult = "%%010100010701020000";
// The prefix includes "&ad=", so With returns just the audit text.
constexpr const char* kAudit = "%%010100015001020000&ad=";
constexpr const char* kReportId = "%%030100012001020000";
// Short time-outs: the fake answers at once and its silent hops wait out their time-out.
constexpr const char* kQuick = "&pingsperhop=2&pingtimeout=300&nodetimeout=150&nullhop=2";

// rfind starting at position 0 can only match at the start, so this is a prefix test that never
// scans the rest of s.
bool StartsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

// Keeps only the messages that begin with prefix and drops that prefix; for example, With({kAudit
// + "X", kStart}, kAudit) gives {"X"}.
V With(const V& messages, const std::string& prefix) {
  V out;
  for (const std::string& m : messages) {
    if (StartsWith(m, prefix)) out.push_back(m.substr(prefix.size()));
  }
  return out;
}

class RouteE2eTest : public ::testing::Test {
 protected:
  // Port 0 lets the server take a free port. server_text_ is then the host:port that tests pass as
  // testto.
  void StartServer() {
    testserver::ServerSettings s;
    s.port = 0;
    s.quiet = true;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
  }
  // Each test begins with a running agent and a connected page. The server starts later, inside
  // each test, after that test has installed its ICMP opener.
  void SetUp() override {
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
  }
  // The agent is ended before the server stops; tests that never called StartServer leave server_
  // null.
  void TearDown() override {
    agent_.reset();
    if (server_) server_->Stop();
  }

  // Runs a test and returns every message up to the reports-th report id (or a time-out).
  V Run(const std::string& params, int reports, int timeout_ms = 30000) {
    // The send result is ignored; a failed send shows up as an empty or short message list.
    page_.SendRequest(12, 0, params);
    int seen = 0;
    return page_.Until(
        [&](const std::string& m) { return StartsWith(m, kReportId) && ++seen == reports; },
        timeout_ms);
  }

  // Declared first, so it is destroyed last, after the page, agent and server that trace through
  // it.
  testing::FakeIcmpNetwork net_;
  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
};

TEST_F(RouteE2eTest, BothPhasesWithDefaultDirections) {
  // Two routers, then the destination, so each full trace has three hops.
  net_.SetPath({{Ip(10, 0, 0, 1)}, {Ip(10, 0, 0, 2)}}, {Ip(127, 0, 0, 1)});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  StartServer();
  // No direction parameters are given, so both phases run; Run stops at the second report id.
  const V got = Run("testtype=route&testto=" + server_text_ + kQuick + "&groupid=-1", 2);
  ASSERT_FALSE(got.empty());
  // Each phase sends one start and one progress message that ends in "100".
  EXPECT_EQ(std::count(got.begin(), got.end(), kStart), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), std::string(kProgress) + "100"), 2);
  const V results = With(got, kResult);
  ASSERT_EQ(results.size(), 2u);
  // The server's trace back to the client: its hops, times rounded up to whole ms.
  EXPECT_EQ(results[0], "bi=yes&dir=from&address=" + server_text_ +
                            "&pph=2&hopdata=0,10.0.0.1,0,1,1,1,0,-,-,-;1,10.0.0.2,0,1,1,1,0,-,-,-;"
                            "2,127.0.0.1,0,1,1,1,0,-,-,-;");
  // The client's own trace to the server's address, without its port.
  ASSERT_TRUE(StartsWith(results[1], "bi=yes&dir=to&address=127.0.0.1&pph=2&hopdata=0,10.0.0.1,"))
      << results[1];
  // The destination answered every probe in 0 ms (its null flag tells whether its node time-out
  // had passed when the trace ended).
  EXPECT_NE(results[1].find(";2,127.0.0.1,"), std::string::npos) << results[1];
  EXPECT_EQ(results[1].substr(results[1].size() - 15), ",0,0,0,0,-,-,-;") << results[1];
  // Progress messages carry the result text as it grows.
  for (const std::string& p : With(got, kProgress)) {
    // Each progress payload is three characters, optionally followed by the result text so far,
    // which begins with "bi=yes&".
    EXPECT_TRUE(p.size() >= 3 && (p.size() == 3 || p.substr(3, 7) == "bi=yes&")) << p;
  }
  const V audits = With(got, kAudit);
  // audits[0] belongs to the server phase and audits[1] to the client phase, matching the order of
  // the results.
  ASSERT_EQ(audits.size(), 2u);
  for (const std::string& a : audits) EXPECT_TRUE(StartsWith(a, "\n\nRoute Test Audit\n")) << a;
  EXPECT_NE(audits[0].find("Start route test from server\n"), std::string::npos);
  EXPECT_NE(audits[0].find("\nRoute test from server completed OK\n"), std::string::npos);
  EXPECT_NE(audits[1].find("\nStarting TraceRoute to 127.0.0.1\n"), std::string::npos);
  // Three hops: the two routers and the destination.
  EXPECT_NE(audits[1].find("Hops = 3\n"), std::string::npos) << audits[1];
  for (const std::string& a : audits) EXPECT_NE(a.find("PkzId="), std::string::npos);
  const V ids = With(got, kReportId);
  ASSERT_EQ(ids.size(), 2u);
  for (const std::string& id : ids) {
    // A failed test reports "&repid=-1", as WithoutIcmpRightsThePageGetsTheErrorText shows, so
    // each id here must be a real one.
    EXPECT_TRUE(StartsWith(id, "&repid=")) << id;
    EXPECT_NE(id, "&repid=-1");
  }
  // The store holds one report per direction.
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.plugin, "route");
    EXPECT_NE(r.body.find("&route.hops=3&"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("&detail.hops=1,2,3,&"), std::string::npos) << r.body;
  }
  EXPECT_NE(reports[0].body.find("&route.ipto=127.0.0.1&route.ipfrom=127.0.0.1&"),
            std::string::npos);
}

// pingtimeout=0 traces with the engine's default wait (2000 ms): each probe waits for its
// answer, where once every probe expired at once and no hop answered.
TEST_F(RouteE2eTest, PingTimeOutZeroTracesWithTheDefault) {
  FakeHop router{Ip(10, 0, 0, 1)};
  // A 20 ms delay makes each answer arrive after a real wait, so the probe timer is exercised.
  router.delay_ms = 20;
  FakeHop target{Ip(127, 0, 0, 1)};
  target.delay_ms = 20;
  net_.SetPath({router}, target);
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  StartServer();
  const V got = Run("testtype=route&testto=" + server_text_ +
                        "&pingsperhop=2&pingtimeout=0&nodetimeout=500&nullhop=2"
                        "&bidirectional=no&tracefrom=CLIENT&defaultaddress=127.0.0.1",
                    1);
  const V results = With(got, kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(StartsWith(results[0], "bi=no&dir=from&address=127.0.0.1&pph=2&hopdata=0,10.0.0.1,"))
      << results[0];
  EXPECT_NE(results[0].find(";1,127.0.0.1,"), std::string::npos) << results[0];
  const V audits = With(got, kAudit);
  ASSERT_EQ(audits.size(), 1u);
  // A pingtimeout of 0 is recorded in the audit as 2000.
  EXPECT_NE(audits[0].find("\nPingTimeout: 2000\n"), std::string::npos) << audits[0];
  // Two hops: the router and the target.
  EXPECT_NE(audits[0].find("Hops = 2\n"), std::string::npos) << audits[0];
}

TEST_F(RouteE2eTest, ClientTraceOnlyToAnAddressWithAPort) {
  net_.SetPath({{Ip(10, 0, 0, 1)}}, {Ip(127, 0, 0, 1)});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  StartServer();
  const V got = Run("testtype=route&testto=" + server_text_ + kQuick +
                        "&bidirectional=no&tracefrom=CLIENT&defaultaddress=127.0.0.1:9",
                    1);
  const V results = With(got, kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(StartsWith(results[0], "bi=no&dir=from&address=127.0.0.1&pph=2&hopdata=0,10.0.0.1,"))
      << results[0];
  // One-way means one start message and one stored report.
  EXPECT_EQ(With(got, kStart).size(), 1u);
  EXPECT_EQ(server_->store().Reports().size(), 1u);
}

TEST_F(RouteE2eTest, BadParametersRunNoTest) {
  StartServer();
  // Each value is either out of range or not a number.
  for (const char* bad : {"pingsperhop=5000", "pingtimeout=3600000", "nodetimeout=x",
                          "nullhop=1000", "pingtimeout=-1"}) {
    page_.SendRequest(12, 0, "testtype=route&testto=" + server_text_ + "&" + bad);
    // The wait ends at the first error message.
    const V got =
        page_.Until([](const std::string& m) { return StartsWith(m, "%%0101000400"); }, 10000);
    ASSERT_FALSE(got.empty()) << bad;
    // The 65 characters are the 20-character header plus the 45-character sentence, so only the
    // start of the error text is compared.
    EXPECT_EQ(got.back().substr(0, 65),
              "%%010100040001020000The parameters used for the test are invalid.")
        << bad;
    for (const std::string& m : got) EXPECT_FALSE(StartsWith(m, kStart)) << bad;
  }
}

TEST_F(RouteE2eTest, ATargetThatIsNoAddressGetsTheLookupError) {
  // No path is set, but this test checks that not one probe is sent.
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  StartServer();
  const V got = Run("testtype=route&testto=" + server_text_ + kQuick +
                        "&bidirectional=no&tracefrom=CLIENT&defaultaddress=0.0.0.0",
                    1);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "%%010100040001020000The domain entered could not be resolved. Please double "
                      "check the domain and try again. If the problem persists please contact the "
                      "test provider and report the issue."),
            got.end());
  // The result still arrives, with empty hopdata.
  EXPECT_EQ(With(got, kResult), (V{"bi=no&dir=from&address=0.0.0.0&pph=2&hopdata="}));
  EXPECT_EQ(net_.TotalProbes(), 0);
}

TEST_F(RouteE2eTest, WithoutIcmpRightsThePageGetsTheErrorText) {
  // Every open through the fake now fails, for the agent's trace and the server's alike.
  net_.SetOpenFails(true);
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  StartServer();
  const V got = Run("testtype=route&testto=" + server_text_ + kQuick, 2);
  const std::string socket_error =
      "%%010100040001020000The test could not open a socket. This is likely due to lack of "
      "admin privileges. Please restart the Zorvi with admin privileges.";
  const std::string server_error =
      "%%010100040001020000The test server cannot be reached. This could be down to a loss of "
      "Internet/Network connectivity. Please contact the test provider and report the issue.";
  EXPECT_NE(std::find(got.begin(), got.end(), server_error), got.end())
      << "the server could not trace either";
  EXPECT_NE(std::find(got.begin(), got.end(), socket_error), got.end());
  // Both phases fail, so both report ids are -1 and nothing is stored.
  EXPECT_EQ(With(got, kReportId), (V{"&repid=-1", "&repid=-1"}));
  EXPECT_TRUE(server_->store().Reports().empty());
}

TEST_F(RouteE2eTest, RealIcmpToLoopback) {
  std::string why;
  // Skips where this process cannot open a system ICMP socket.
  if (platform::OpenSystemIcmpEcho(&why) == nullptr) GTEST_SKIP() << "no ICMP socket: " << why;
  StartServer();
  const V got = Run("testtype=route&testto=" + server_text_ + kQuick, 2);
  const V results = With(got, kResult);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(StartsWith(
      results[0], "bi=yes&dir=from&address=" + server_text_ + "&pph=2&hopdata=0,127.0.0.1,0,"))
      << results[0];
  EXPECT_TRUE(StartsWith(results[1], "bi=yes&dir=to&address=127.0.0.1&pph=2&hopdata=0,127.0.0.1,"))
      << results[1];
  EXPECT_EQ(server_->store().Reports().size(), 2u);
}

}  // namespace
}  // namespace zorvi::e2e

namespace zorvi::e2e {
namespace {

// With an allow-list, the agent traces the test server's host (the default target, even when
// the list names the server with its port) or a listed host, and refuses any other target
// before a probe leaves.
TEST(RouteAllowListE2eTest, TheTracedAddressMustBeTheServerOrOnTheList) {
  testing::FakeIcmpNetwork net;
  // With no routers, the destination is the only hop.
  net.SetPath({}, {Ip(127, 0, 0, 1)});
  platform::ScopedIcmpEchoOpener use(net.Opener());
  testserver::ServerSettings s;
  s.port = 0;
  s.quiet = true;
  testserver::Server server(s);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string server_text = "127.0.0.1:" + std::to_string(server.http_port());
  // The list names the server with its port; a trace to its bare host must still be allowed.
  RunningAgent agent([&](host::AgentSettings* a) { a->allowed_servers = {server_text}; });
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  const std::string one_way =
      "testtype=route&testto=" + server_text + kQuick + "&bidirectional=no&tracefrom=CLIENT";
  page.SendRequest(12, 0, one_way + "&defaultaddress=10.9.9.9");
  const V refused =
      page.Until([](const std::string& m) { return StartsWith(m, "%%0101000400"); }, 10000);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back(),
            "%%010100040001020000The parameters used for the test are invalid. Please contact "
            "the test provider and report the issue.");
  // Zero probes shows the refusal came before tracing began.
  EXPECT_EQ(net.TotalProbes(), 0);
  page.SendRequest(12, 0, one_way);  // defaultaddress CLIENT: the test server's host
  const V got = page.Until([](const std::string& m) { return StartsWith(m, kReportId); }, 20000);
  EXPECT_EQ(With(got, kResult).size(), 1u);
  // The allowed default target is traced, so probes are now sent.
  EXPECT_GT(net.TotalProbes(), 0);
  server.Stop();
}

}  // namespace
}  // namespace zorvi::e2e
