// The DHCP test end to end: page client → agent → engine → a fake DHCP server on loopback, and
// the report to the reference server. The discovery is pointed at 127.0.0.1 (no DISCOVER is
// broadcast), which also lets a test hold the client port to make the bind fail, whatever the
// privileges it runs with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "engine/dhcp/dhcp_endpoints.h"
#include "page/cli/page_cli.h"
#include "platform/unique_fd.h"
#include "testing/fake_dhcp_server.h"
#include "tests/e2e/agent_fixture.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using V = std::vector<std::string>;
using testing::Bytes;
using testing::DhcpDatagram;

// kProgressDone is kProgressHeader followed by "100". Steps keeps it and drops every other
// progress value.
constexpr char kStart[] = "%%010100010100020000";
constexpr char kProgressHeader[] = "%%010100010401020023";
constexpr char kStatusInitialising[] = "%%010100010100000000";
constexpr char kProgressDone[] = "%%010100010401020023100";
constexpr char kResultHeader[] = "%%010100010701020000100";
constexpr char kAuditHeader[] = "%%010100015001020000&ad=";
constexpr char kInvalidParameters[] =
    "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
    "provider and report the issue.";
constexpr char kSocketError[] =
    "%%010100040001020000The test could not open a socket. This is likely due to lack of admin "
    "privileges. Please restart the Zorvi with admin privileges.";

bool StartsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

// The report-id message comes with one of two headers. In the tests below, a run without a groupid
// gets the 02 form and one with a groupid gets the 03 form.
bool IsReportId(const std::string& m) {
  return StartsWith(m, "%%020100012001020000") || StartsWith(m, "%%030100012001020000");
}

// The messages without the repeated status and progress ones, which vary with timing: the
// progress values on the way, and the once-a-second repeat of a steady 100% (a slow run, under
// a sanitizer say, can stay at 100% for over a second before its result).
V Steps(const V& messages) {
  V out;
  for (const std::string& m : messages) {
    if (m == kStatusInitialising) continue;
    if (StartsWith(m, kProgressHeader) && m != kProgressDone) continue;
    // Only consecutive repeats of 100% collapse into one, so a 100% separated by other messages
    // still counts twice.
    if (m == kProgressDone && !out.empty() && out.back() == kProgressDone) continue;
    // The audit text is replaced by a fixed marker because it holds details such as the version.
    // Its contents are checked separately through AuditOf.
    out.push_back(StartsWith(m, kAuditHeader) ? std::string(kAuditHeader) + "..." : m);
  }
  return out;
}

// Copies the transaction id from the captured DISCOVER. With own_xid false, the last byte is XORed
// with 0x55, which always changes it, so the reply belongs to another transaction.
Bytes Offer(const DhcpDatagram& d, bool own_xid) {
  testing::DhcpReply r;
  r.xid = testing::XidOf(d.bytes);
  if (!own_xid) r.xid[3] ^= 0x55;
  r.yiaddr = 0x0A580065;
  r.siaddr = 0x0A580001;
  r.options = {53,  1,   2,   54, 4, 10, 88, 0,  1, 51, 4, 0, 0,  14, 16, 1, 4,
               255, 255, 255, 0,  3, 4,  10, 88, 0, 1,  6, 4, 10, 88, 0,  1, 255};
  return testing::BuildDhcpReply(r);
}

void AnswerOffer(const DhcpDatagram& d, const testing::FakeDhcpServer::Send& send) {
  send(Offer(d, false));
  send(Offer(d, true));
}

class DhcpE2eTest : public ::testing::Test {
 protected:
  // The reference server starts first so its port can go into testto. The UDP client port is
  // chosen before the agent starts.
  void SetUp() override {
    testserver::ServerSettings s;
    s.port = 0;
    s.quiet = true;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
    client_port_ = testing::FreeUdpPort();
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
  }
  // The agent is destroyed before the endpoint override and the fake DHCP server it may be sending
  // to are removed.
  void TearDown() override {
    agent_.reset();
    endpoints_.reset();
    dhcp_server_.reset();
    if (server_) server_->Stop();
  }
  // With a null responder, the fake server records datagrams but never answers. The no-server test
  // relies on this: two datagrams are received, and the audit says no server was detected.
  void StartDhcpServer(testing::FakeDhcpServer::Responder responder) {
    dhcp_server_ = std::make_unique<testing::FakeDhcpServer>(std::move(responder));
    engine::DhcpEndpoints e;
    e.client_port = client_port_;
    e.server_address = INADDR_LOOPBACK;
    e.server_port = dhcp_server_->port();
    // The override stays in force for as long as endpoints_ holds it, and it points the engine's
    // client port and server at loopback instead of a broadcast.
    endpoints_.emplace(e);
  }
  V Run(const std::string& params, int timeout_ms = 30000) {
    page_.SendRequest(12, 0, "testtype=dhcp&testto=" + server_text_ + params);
    return page_.Until(IsReportId, timeout_ms);
  }
  static std::string AuditOf(const V& messages) {
    for (const std::string& m : messages) {
      if (StartsWith(m, kAuditHeader)) return m.substr(std::string(kAuditHeader).size());
    }
    // When there is no audit message this returns an empty string, so the find checks on it fail.
    return "";
  }

  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  uint16_t client_port_ = 0;
  std::unique_ptr<testing::FakeDhcpServer> dhcp_server_;
  std::optional<engine::ScopedDhcpEndpoints> endpoints_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
};

TEST_F(DhcpE2eTest, AnOfferReachesThePageAndTheServer) {
  StartDhcpServer(AnswerOffer);
  const V got = Run("&options=1+3+6+15&retry=1&timeo=2");
  ASSERT_FALSE(got.empty());
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "dhcp");
  EXPECT_NE(reports[0].body.find("&dhcp.offer=y&dhcp.optsreq=1+3+6+15"
                                 "&dhcp.optsrecvd=53+54+51+1+3+6"),
            std::string::npos);
  // The reply with the foreign transaction id adds no step of its own. Only the accepted offer
  // reaches the result.
  EXPECT_EQ(Steps(got),
            (V{kStart, kProgressDone,
               std::string(kResultHeader) + "&ip=1&optreq=1+3+6+15&optrec=53+54+51+1+3+6",
               std::string(kAuditHeader) + "...",
               "%%020100012001020000&repid=" + std::to_string(reports[0].id)}));
  const std::string audit = AuditOf(got);
  EXPECT_TRUE(StartsWith(audit, "\n\nDHCP Test Audit\n----------------\nZorvi Version: ")) << audit;
  EXPECT_NE(audit.find("Options Requested: 1+3+6+15\n----------------\n\n"), std::string::npos);
  EXPECT_NE(audit.find("DHCP response not for us\nDHCP response received\n"), std::string::npos)
      << audit;
  EXPECT_NE(audit.find("Offer: address 10.88.0.101, server 10.88.0.1, relay 0.0.0.0\n"),
            std::string::npos);
}

TEST_F(DhcpE2eTest, NoServerWithAGroupId) {
  StartDhcpServer(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const V got = Run("&retry=1&timeo=1&groupid=12");
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  // retry=1 means two DISCOVERs, each waiting timeo=1 second, which is about 2000 ms. 1900 allows
  // for timer slack.
  EXPECT_GE(ms, 1900) << "two DISCOVERs of one second each";
  EXPECT_EQ(dhcp_server_->Received().size(), 2u);
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  const V steps = Steps(got);
  // The five steps are start, 100%, result, audit and report id.
  ASSERT_EQ(steps.size(), 5u) << ::testing::PrintToString(steps);
  EXPECT_EQ(steps[2], std::string(kResultHeader) + "&ip=0&optreq=&optrec=");
  // The 03 form of the report id adds gid, which must equal the stored test_id, along with ct and
  // pxy.
  EXPECT_EQ(steps[4], "%%030100012001020000repid=" + std::to_string(reports[0].id) +
                          "&gid=" + std::to_string(reports[0].test_id) + "&ct=--&pxy=0");
  EXPECT_NE(reports[0].body.find("&testid=12&dhcp.offer=n"), std::string::npos) << reports[0].body;
  EXPECT_NE(AuditOf(got).find("\nDHCP server not detected\n"), std::string::npos);
}

TEST_F(DhcpE2eTest, ABindFailureEndsWithTheErrorReport) {
  StartDhcpServer(nullptr);
  // The zeroed address binds client_port_ on every local address, so the agent's own bind to that
  // port fails. UniqueFd releases the port when the test ends.
  platform::UniqueFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(client_port_);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

  const V got = Run("&options=1+3&timeo=1");
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  // A failed bind stores a report under the "error" plugin instead of "dhcp".
  EXPECT_EQ(reports[0].plugin, "error");
  // Held by another socket: no matter of privileges, and the error report says so.
  EXPECT_NE(reports[0].body.find("&error.id=dhcp&error.code=1114114&error.desc=DHCP: Failed to "
                                 "bind to DHCP client port. Another program holds it"),
            std::string::npos);
  // The socket error comes right after start. The result still lists the requested options, with
  // none received.
  EXPECT_EQ(
      Steps(got),
      (V{kStart, kSocketError, kProgressDone,
         std::string(kResultHeader) + "&ip=0&optreq=1+3&optrec=", std::string(kAuditHeader) + "...",
         "%%020100012001020000&repid=" + std::to_string(reports[0].id)}));
  // On Linux, error 98 is EADDRINUSE, which matches the port being held by holder.
  EXPECT_NE(AuditOf(got).find("\nFailed to bind to local port/interface: Error 98\n"
                              "The DHCP client port " +
                              std::to_string(client_port_) +
                              " is in use by another program\n"
                              "Failed to create udp socket\n"),
            std::string::npos)
      << AuditOf(got);
  // Without a socket, no DISCOVER is sent, so the fake server receives nothing.
  EXPECT_TRUE(dhcp_server_->Received().empty());
}

TEST_F(DhcpE2eTest, ValuesTheTestCannotTakeAreRefused) {
  StartDhcpServer(nullptr);
  std::string thousands;
  // 2000 repetitions of "6+" make a 4000-character option list that ends in "+".
  for (int i = 0; i < 2000; ++i) thousands += "6+";
  for (const std::string& bad :
       {std::string("&timeo=abc"), std::string("&retry=11"), std::string("&timeo=536870912"),
        std::string("&retry=2147483647"), std::string("&options=1+3+300"),
        std::string("&options=1+4294967302"), "&options=" + thousands, std::string("&groupid=x"),
        std::string("&testid=99999999999")}) {
    page_.SendRequest(12, 0, "testtype=dhcp&testto=" + server_text_ + bad);
    const V got =
        page_.Until([](const std::string& m) { return StartsWith(m, "%%0101000400"); }, 10000);
    // Only the first 40 characters go into failure messages, which keeps the 4000-character case
    // readable.
    ASSERT_FALSE(got.empty()) << bad.substr(0, 40);
    EXPECT_EQ(got.back(), kInvalidParameters) << bad.substr(0, 40);
    for (const std::string& m : got) EXPECT_NE(m, kStart) << bad.substr(0, 40);
  }
  // A refused request must not send a single DISCOVER.
  EXPECT_TRUE(dhcp_server_->Received().empty()) << "no DISCOVER for a refused request";
  page_.SendRequest(99, 0);
  EXPECT_EQ(page_.Next(), "%%0101000999010200005.46") << "the agent is still there";
}

TEST_F(DhcpE2eTest, ZorviPageDhcpShowsTheOffer) {
  StartDhcpServer(AnswerOffer);
  const std::string url = agent_->url();
  const char* argv[] = {"zorvi-page", "dhcp",      "--server", server_text_.c_str(), "--agent",
                        url.c_str(),  "--options", "1,3,6,15", "--retries",          "0",
                        "--wait",     "2",         "--json"};
  std::ostringstream out, err;
  // The page CLI runs in this process and writes to string streams, so its output can be parsed
  // directly.
  const int rc = pagecli::RunPageCli(static_cast<int>(std::size(argv)), argv, {out, err, false});
  EXPECT_EQ(rc, 0) << err.str();
  // With nullptr and false, parse does not throw on bad output. It returns a discarded value, and
  // the is_object check then fails.
  const nlohmann::json j = nlohmann::json::parse(out.str(), nullptr, false);
  ASSERT_TRUE(j.is_object()) << out.str();
  EXPECT_EQ(j["offer"], true);
  EXPECT_EQ(j["offered_address"], "10.88.0.101");
  EXPECT_EQ(j["server_address"], "10.88.0.1");
  // The CLI takes comma-separated codes, while the page request uses "+". In the JSON, both lists
  // appear as arrays of numbers.
  EXPECT_EQ(j["requested"]["codes"], nlohmann::json({1, 3, 6, 15}));
  EXPECT_EQ(j["offered_options"]["codes"], nlohmann::json({53, 54, 51, 1, 3, 6}));
  // at(0) throws if no report was stored, so a missing report shows up as a failure here.
  EXPECT_EQ(j["report"]["id"], server_->store().Reports().at(0).id);
}

}  // namespace
}  // namespace zorvi::e2e
