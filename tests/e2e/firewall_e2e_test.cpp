// The firewall test end to end: page client → agent → engine → reference server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/loopback.h"
#include "tests/e2e/agent_fixture.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using V = std::vector<std::string>;

// Message prefixes the tests filter on; a run ends with the kReportId message, and WithPrefix
// strips the prefix from each match.
constexpr const char* kProgress = "%%010100010401020023";
constexpr const char* kResult = "%%010100010701020000";
constexpr const char* kAudit = "%%010100015001020000&ad=";
constexpr const char* kReportId = "%%030100012001020000";

bool StartsWith(const std::string& s, const std::string& p) {
  // rfind starting at position 0 can only match at index 0, so this tests the prefix without
  // scanning the rest of the string.
  return s.rfind(p, 0) == 0;
}

// The value of key in a "&"-joined text (the first occurrence), or "?".
std::string Value(const std::string& text, const std::string& key) {
  // A key at the very start matches without "&"; anywhere else it must follow "&", so "npo=" is
  // never taken for "po". In "a=1&pb=0&x", "pb" gives "0", and a value at the end runs to the end
  // of the string.
  size_t at = text.rfind(key + "=", 0) == 0 ? 0 : text.find("&" + key + "=");
  if (at == std::string::npos) return "?";
  at = text.find('=', at) + 1;
  return text.substr(at, text.find('&', at) - at);
}

class FirewallE2eTest : public ::testing::Test {
 protected:
  // The server opens only ports in [lowest, highest]; it refuses any other port with "port not
  // allowed".
  void StartServer(uint16_t lowest, uint16_t highest) {
    testserver::ServerSettings s;
    s.port = 0;
    s.quiet = true;
    s.firewall.lowest_port = lowest;
    s.firewall.highest_port = highest;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
  }
  // Only the agent and the page start here; each test starts its server with its own port range.
  void SetUp() override {
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
  }
  void TearDown() override {
    agent_.reset();
    if (server_) server_->Stop();
  }
  V Run(const std::string& params, int timeout_ms = 30000) {
    page_.SendRequest(12, 0, params);
    // The report id message is the last one a run sends, whether the run succeeds or fails.
    return page_.Until([](const std::string& m) { return StartsWith(m, kReportId); }, timeout_ms);
  }
  static V WithPrefix(const V& messages, const std::string& prefix) {
    V out;
    for (const std::string& m : messages) {
      if (StartsWith(m, prefix)) out.push_back(m.substr(prefix.size()));
    }
    return out;
  }

  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
};

TEST_F(FirewallE2eTest, MessageSequenceListsAndReport) {
  const uint16_t base = zorvi::testing::FreePortRun(4);
  // The test uses the four ports base to base+3; only base lies outside the allowed range.
  StartServer(base + 1, base + 3);  // base is refused by the server
  const std::string b = std::to_string(base);
  // The TCP block covers base to base+3 with 2 attempts each, and the UDP block, written high to
  // low, covers base and base+1: 4 TCP ports plus 2 UDP ports give the ptbt=6 checked below.
  const std::string params = "testtype=firewall&testto=" + server_text_ + "&testports=" + b + "/" +
                             std::to_string(base + 3) + "/tcp/2+" + std::to_string(base + 1) + "/" +
                             std::to_string(base) + "/udp/2/x/400/no&testid=33";
  const V got = Run(params);
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got[0], "Firewall test created");
  // The first 15 characters, "Test Params: !!", are fixed; the request follows them.
  EXPECT_EQ(got[1], "Test Params: !!" + got[1].substr(15));
  EXPECT_NE(got[1].find(params), std::string::npos);
  EXPECT_EQ(got[2], "%%010100010100020000ptbt=6");

  // Interim fields: counts, the port under test with its attempts, ending in 100 percent.
  const V progress = WithPrefix(got, kProgress);
  ASSERT_FALSE(progress.empty());
  for (const std::string& p : progress) {
    // Each progress message begins with a 3-character percentage, followed by "po=".
    EXPECT_TRUE(StartsWith(p.substr(3), "po=")) << p;
    EXPECT_EQ(p.find("error"), std::string::npos) << p;
  }
  // The ports the server would not open are done (100 %), though neither open nor blocked.
  EXPECT_TRUE(StartsWith(progress.back(), "100po=4&pb=0")) << progress.back();
  size_t completions = 0;
  for (const std::string& p : progress) completions += p.find("&blk=comp") != std::string::npos;
  // The block-completion field appears in exactly one progress message.
  EXPECT_EQ(completions, 1u);

  const V results = WithPrefix(got, kResult);
  ASSERT_EQ(results.size(), 1u);
  const auto port = [&](int offset, const char* protocol) {
    return std::to_string(base + offset) + ":" + protocol;
  };
  // The open list gives TCP ports before UDP ports; the two refused ports go to np and are counted
  // in pnotopen=2.
  EXPECT_EQ(results[0], "op=" + port(1, "TCP") + ";" + port(2, "TCP") + ";" + port(3, "TCP") + ";" +
                            port(1, "UDP") + "&bp=&popen=4&pblock=0&np=" + port(0, "TCP") + ";" +
                            port(0, "UDP") + "&pnotopen=2");

  const V audits = WithPrefix(got, kAudit);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_TRUE(StartsWith(audits[0], "\n\nFirewall Test Audit\n----------------\nZorvi Version: "))
      << audits[0].substr(0, 80);
  EXPECT_NE(audits[0].find("FirewallTest: to UDP port " + std::to_string(base + 1)),
            std::string::npos);
  EXPECT_NE(audits[0].find("FirewallTest: the server did not open TCP port " + b +
                           ": port not allowed\n"),
            std::string::npos);

  const auto reports = server_->store().Reports();
  // The first report carries testid 33 as testspecid; the second is the firewall report, and its
  // id is the one the page's last message names.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(got.back(), std::string(kReportId) + "&repid=" + std::to_string(reports[1].id));
  EXPECT_NE(reports[0].body.find("&testspecid=33&"), std::string::npos);
  EXPECT_NE(reports[1].body.find("&firewall.ports=" + b + "-" + std::to_string(base + 1)),
            std::string::npos);
}

TEST_F(FirewallE2eTest, ThreeBlocksOfFiftyCompleteOnlyAtTheEnd) {
  // A range holding only 65535 refuses every requested port: three blocks of 50 give 150 ports,
  // all not open.
  StartServer(65535, 65535);  // every port refused: 150 quick answers, none opened
  const V got = Run("testtype=firewall&testto=" + server_text_ +
                    "&testports=2000/2049/tcp/1+2050/2099/udp/1+2100/2149/tcp/1");
  const V progress = WithPrefix(got, kProgress);
  V completed;
  for (const std::string& p : progress) {
    if (p.find("&blk=comp") != std::string::npos) completed.push_back(p);
  }
  ASSERT_EQ(completed.size(), 1u);
  // Ports the server would not open are done, though neither open nor blocked.
  EXPECT_EQ(Value(completed[0].substr(3), "po"), "0");
  EXPECT_EQ(Value(completed[0], "pb"), "0");
  EXPECT_EQ(completed[0].substr(0, 3), "100");
  const V results = WithPrefix(got, kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Value(results[0], "popen"), "0");
  EXPECT_EQ(Value(results[0], "pblock"), "0");
  EXPECT_EQ(Value(results[0], "pnotopen"), "150");
  EXPECT_EQ(server_->store().Reports().size(), 3u);
}

TEST_F(FirewallE2eTest, GroupIdGivesTheLongReportIdForm) {
  const uint16_t port = zorvi::testing::FreePortRun(1);
  StartServer(port, port);
  const std::string p = std::to_string(port);
  // The same port in both blocks, once as "tcp" and once as "TCP", still yields one entry in the
  // open list.
  const V got = Run("testtype=firewall&testto=" + server_text_ + "&testports=" + p + "/" + p +
                    "/tcp/1+" + p + "/" + p + "/TCP/1&groupid=77");
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].test_id, 77);
  EXPECT_EQ(reports[1].test_id, 77);
  const std::string last = got.back();
  // With a group id the report id message has no "&" before repid and carries gid, ct and a final
  // pxy=0.
  EXPECT_TRUE(StartsWith(
      last, std::string(kReportId) + "repid=" + std::to_string(reports[1].id) + "&gid=77&ct="))
      << last;
  EXPECT_TRUE(last.size() > 6 && last.substr(last.size() - 6) == "&pxy=0") << last;
  // The same port in two blocks appears once in the open list.
  const V results = WithPrefix(got, kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "op=" + p + ":TCP&bp=&popen=1&pblock=0");
}

TEST_F(FirewallE2eTest, UnreadableRequestGetsA400AndNoTestAndTheAgentLivesOn) {
  StartServer(65535, 65535);
  // Cases: a non-numeric attempt count, a non-numeric start port, a missing attempt count, a
  // non-numeric testid, and an eleven-digit groupid.
  for (const std::string bad :
       {"testports=80/80/tcp/many", "testports=x/80/tcp/1", "testports=80/80/tcp",
        "testports=80/80/tcp/1&testid=abc", "testports=80/80/tcp/1&groupid=99999999999"}) {
    page_.SendRequest(12, 0, "testtype=firewall&testto=" + server_text_ + "&" + bad);
    const V got =
        page_.Until([](const std::string& m) { return StartsWith(m, "%%0101000400"); }, 10000);
    ASSERT_FALSE(got.empty()) << bad;
    EXPECT_EQ(got.back(),
              "%%010100040001020000The parameters used for the test are invalid. Please contact "
              "the test provider and report the issue.")
        << bad;
    // No message with the test-created prefix means no test was started for that input.
    EXPECT_EQ(WithPrefix(got, "%%010100010100020000").size(), 0u) << "no test started: " << bad;
  }
  // Out-of-range ports, reversed ranges and thousands of empty blocks are input the agent
  // survives; the test still runs.
  std::string blocks = "0/0/tcp/1+70000/70001/udp/1+2001/2000/tcp/1";
  for (int i = 0; i < 3000; ++i) blocks += "+";
  const V got = Run("testtype=firewall&testto=" + server_text_ + "&testports=" + blocks);
  const V results = WithPrefix(got, kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "op=&bp=&popen=0&pblock=0&np=2000:TCP;2001:TCP&pnotopen=2");
  EXPECT_EQ(got[2], "%%010100010100020000ptbt=2");
}

// Attempts a port up to the 300 a port's report carries: a block at the cap runs to 100 %, one
// above it is refused before anything runs, with the page's invalid-parameter message.
TEST_F(FirewallE2eTest, AttemptsAboveTheCapAreRefusedUpFront) {
  const uint16_t port = zorvi::testing::FreePortRun(1);
  StartServer(port, port);
  const std::string p = std::to_string(port);
  const struct {
    int attempts;
    bool runs;
  } cases[] = {{299, true}, {300, true}, {301, false}};
  for (const auto& c : cases) {
    const std::string a = std::to_string(c.attempts);
    page_.SendRequest(12, 0,
                      "testtype=firewall&testto=" + server_text_ + "&testports=" + p + "/" + p +
                          "/udp/1+" + p + "/" + p + "/tcp/" + a);
    const V got = page_.Until(
        [](const std::string& m) {
          return StartsWith(m, kReportId) || StartsWith(m, "%%0101000400");
        },
        30000);
    ASSERT_FALSE(got.empty()) << a;
    if (!c.runs) {
      EXPECT_EQ(got.back(),
                "%%010100040001020000The parameters used for the test are invalid. Please contact "
                "the test provider and report the issue.")
          << a;
      EXPECT_EQ(WithPrefix(got, "%%010100010100020000").size(), 0u) << "no test started: " << a;
      continue;
    }
    EXPECT_TRUE(StartsWith(got.back(), kReportId)) << a << ": " << got.back();
    const V progress = WithPrefix(got, kProgress);
    ASSERT_FALSE(progress.empty()) << a;
    // One allowed port, tested over UDP and over TCP, gives two open ports.
    EXPECT_TRUE(StartsWith(progress.back(), "100po=2&pb=0")) << a << ": " << progress.back();
    const V results = WithPrefix(got, kResult);
    ASSERT_EQ(results.size(), 1u) << a;
    EXPECT_EQ(results[0], "op=" + p + ":TCP;" + p + ":UDP&bp=&popen=2&pblock=0") << a;
  }
}

TEST_F(FirewallE2eTest, UnreachableServerFailsWithEmptyLists) {
  // testto=- names no reachable server, so the run fails with the unreachable message, empty lists
  // and repid=0.
  const V got = Run("testtype=firewall&testto=-&testports=80/81/tcp/1");
  ASSERT_GE(got.size(), 4u);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "%%010100040001020000The test server cannot be reached. This could be down "
                      "to a loss of Internet/Network connectivity. Please contact the test "
                      "provider and report the issue."),
            got.end());
  const V results = WithPrefix(got, kResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "op=&bp=&popen=0&pblock=0");
  EXPECT_EQ(got.back(), std::string(kReportId) + "&repid=0");
}

}  // namespace
}  // namespace zorvi::e2e
