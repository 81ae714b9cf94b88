// The DHCP engine over loopback: the discovery is pointed at a fake DHCP server on 127.0.0.1
// (no DISCOVER leaves this machine's loopback), the report goes to an in-process
// plimsek-server.
#include "engine/dhcp/dhcp_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/dhcp/dhcp_endpoints.h"
#include "engine/dhcp/dhcp_wire.h"
#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/owned_handle.h"
#include "engine/report/report_text.h"
#include "engine/serverconfig/server_config.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/status_codes.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "testing/fake_dhcp_server.h"
#include "testing/testserver/test_client.h"

namespace zorvi::component {
namespace {

using engine::TestHandle;
using OwnedDhcpTest = engine::OwnedHandle<TestHandle, engine::DestroyDhcpTest>;
using testing::Bytes;
using testing::DhcpDatagram;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kOfferedIp = 0x0A580065;  // 10.88.0.101
constexpr uint32_t kServerIp = 0x0A580001;

// Converts a steady-clock span to whole milliseconds, truncated, for the timing bounds the tests
// compare against.
long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Counts occurrences of part in text, stepping one character past each match, so overlapping
// matches are counted too; an empty text gives 0.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Builds a reply to the given DISCOVER that offers kOfferedIp from kServerIp with the given
// options; with own_xid false the first xid byte is flipped, so the reply belongs to another
// transaction and the engine logs it as not for us.
Bytes Reply(const DhcpDatagram& request, Bytes options, bool own_xid = true) {
  testing::DhcpReply r;
  r.xid = testing::XidOf(request.bytes);
  if (!own_xid) r.xid[0] ^= 0xFF;
  r.yiaddr = kOfferedIp;
  r.siaddr = kServerIp;
  r.options = std::move(options);
  return testing::BuildDhcpReply(r);
}

// The engine is expected to list the codes in this reply as 53+54+51+1+3+6, in the order they
// appear here, both in GetDhcpReceivedOptions and in the report.
Bytes OfferOptions() {
  return {53,  1,   2,   54, 4, 10, 88, 0,  1, 51, 4, 0, 0,  14, 16, 1, 4,
          255, 255, 255, 0,  3, 4,  10, 88, 0, 1,  6, 4, 10, 88, 0,  1, 255};
}

// Answers each DISCOVER with what a busy segment might carry first — another transaction's
// offer, a runt, a reply too short to be an offer, an ACK — and then the offer.
void AnswerWithNoiseThenOffer(const DhcpDatagram& d, const testing::FakeDhcpServer::Send& send) {
  // The log check in the first test shows how the engine treats this sequence: the foreign-xid
  // offer and the runt are each "not for us", the 240-byte reply is received with no options, and
  // the type-5 reply's option 53 is read but not taken as the offer, so only the last datagram
  // completes the test.
  send(Reply(d, OfferOptions(), false));
  send(Bytes(100, 7));
  Bytes short_reply = Reply(d, {});
  // Cutting the reply to 240 bytes keeps the fixed header and magic cookie but drops every option,
  // so the reply carries no message type.
  short_reply.resize(240);
  send(short_reply);
  send(Reply(d, {53, 1, 5, 255}));
  send(Reply(d, OfferOptions()));
}

class DhcpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with a fresh log, an empty server-configuration cache and the audit banner,
    // so the log and audit checks see only this test's lines.
    engine::SetConfigDirectory(nullptr);
    ASSERT_EQ(engine::LogInit(1 << 20), 0);
    engine::ClearServerConfigCache();
    engine::LogBeginTest("\nDHCP Test Audit\n");
    // A fresh free UDP port for the engine's client socket, so the test never binds the real DHCP
    // client port and parallel tests do not collide.
    client_port_ = testing::FreeUdpPort();
  }
  void TearDown() override { engine::ClearServerConfigCache(); }

  void StartFakeServer(testing::FakeDhcpServer::Responder responder) {
    dhcp_server_ = std::make_unique<testing::FakeDhcpServer>(std::move(responder));
    engine::DhcpEndpoints e;
    e.client_port = client_port_;
    e.server_address = INADDR_LOOPBACK;
    e.server_port = dhcp_server_->port();
    endpoints_.emplace(e);
  }
  void StartReportServer() {
    report_server_ = std::make_unique<testserver::testing::RunningServer>();
  }
  std::string ReportServerText() const {
    // Without a report server this is empty, and the test is created with no place to post; the
    // bind-failure test without one then reads a report id of -1.
    return report_server_ ? "127.0.0.1:" + std::to_string(report_server_->port()) : "";
  }
  // "sid-7" and 5 reappear in the report as sid=sid-7 and testspecid=5; retries is the number of
  // extra attempts (retries 1 gives two DISCOVERs), and timeout_seconds is each attempt's wait.
  void Create(const char* options, int32_t retries, int32_t timeout_seconds) {
    ASSERT_EQ(
        engine::CreateDhcpTest(test_.Receive(), options, "sid-7", 5, ReportServerText().c_str(), 0),
        engine::kErrNone);
    ASSERT_EQ(engine::SetDhcpRetries(test_.get(), retries, timeout_seconds), engine::kErrNone);
  }
  int32_t Status() const {
    int32_t s = 0;
    engine::GetDhcpStatus(test_.get(), &s);
    return s;
  }
  std::string Text(int (*get)(TestHandle, std::string*), int* rc = nullptr) const {
    std::string text = "<none>";
    const int r = get(test_.get(), &text);
    if (rc != nullptr) *rc = r;
    return text;
  }
  // Yields the getter's error code in place of the value when the call fails, so a single
  // comparison checks both the code and the value.
  int32_t Int(int (*get)(TestHandle, int32_t*)) const {
    int32_t v = -99;
    const int rc = get(test_.get(), &v);
    return rc == engine::kErrNone ? v : rc;
  }
  static std::string Log() { return engine::GlobalEngineLog().Text(); }

  uint16_t client_port_ = 0;
  std::unique_ptr<testing::FakeDhcpServer> dhcp_server_;
  std::optional<engine::ScopedDhcpEndpoints> endpoints_;
  std::unique_ptr<testserver::testing::RunningServer> report_server_;
  OwnedDhcpTest test_;  // last: destroyed (and joined) before the servers go
};

TEST_F(DhcpEngineTest, TheOfferAmongNoiseIsReadAndReported) {
  StartFakeServer(AnswerWithNoiseThenOffer);
  StartReportServer();
  Create("1+3+6+15", 2, 4);
  // The two clock readings bracket the call; passing 1 makes StartDhcpTest return only once the
  // run is over, as the status read right after it shows.
  const uint32_t before = platform::TimeGetTime();
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
  const uint32_t after = platform::TimeGetTime();
  EXPECT_EQ(Status(), engine::kStatusComplete);

  // The DISCOVER as the layout has it; the xid comes from the clock at the start.
  const std::vector<DhcpDatagram> got = dhcp_server_->Received();
  // Retries is 2, yet only one DISCOVER goes out, because the noise is skipped and the real offer
  // arrives within the first attempt.
  ASSERT_EQ(got.size(), 1u) << "one DISCOVER: the first attempt had its offer";
  const Bytes& d = got[0].bytes;
  EXPECT_EQ(got[0].from_port, client_port_);
  // 240 bytes of fixed header and magic cookie, 3 for the message-type option, 6 for option 55
  // with its 4 requested codes, and 1 for the end byte.
  ASSERT_EQ(d.size(), 240u + 3 + 6 + 1);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{1, 1, 6, 0}));
  // Bytes 8 to 11 are secs and flags; the 0x80 sets the broadcast flag, and the 224 zero bytes
  // that follow cover the address fields, chaddr, sname and file.
  EXPECT_EQ(Bytes(d.begin() + 8, d.begin() + 12), (Bytes{0, 0, 0x80, 0}));
  EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 236), Bytes(224, 0));
  EXPECT_EQ(Bytes(d.begin() + 236, d.end()),
            (Bytes{99, 130, 83, 99, 53, 1, 1, 55, 4, 1, 3, 6, 15, 255}));
  // The xid is read from bytes 4 to 7, least significant byte first.
  const uint32_t xid = static_cast<uint32_t>(d[4]) | static_cast<uint32_t>(d[5]) << 8 |
                       static_cast<uint32_t>(d[6]) << 16 | static_cast<uint32_t>(d[7]) << 24;
  EXPECT_GE(xid - engine::kDhcpXidOffset - before, 0u);
  // The subtraction is unsigned, so an xid taken before `before` would wrap to a huge value and
  // fail this upper bound; passing it means the xid's clock part was read during the call.
  EXPECT_LE(xid - engine::kDhcpXidOffset - before, after - before);

  EXPECT_EQ(Int(engine::GetDhcpOffer), 1);
  EXPECT_EQ(Text(engine::GetDhcpRequestedOptions), "1+3+6+15");
  EXPECT_EQ(Text(engine::GetDhcpReceivedOptions), "53+54+51+1+3+6");
  // relay is seeded with 1 so that reading 0 proves the getter wrote it.
  uint32_t offered = 0, server = 0, relay = 1;
  ASSERT_EQ(engine::GetDhcpAddresses(test_.get(), &offered, &server, &relay), engine::kErrNone);
  EXPECT_EQ(offered, kOfferedIp);
  EXPECT_EQ(server, kServerIp);
  EXPECT_EQ(relay, 0u);
  EXPECT_EQ(Int(engine::GetDhcpProgress), 100);

  const std::string log = Log();
  EXPECT_NE(log.find("\nStarting DHCP Test\nRequesting options 1+3+6+15\n"
                     "DHCP discover sent - waiting for offer...\n"
                     "DHCP response not for us\nDHCP response not for us\n"
                     "DHCP response received\n"
                     "DHCP response received\nOption 53 length 1\n"
                     "DHCP response received\nOption 53 length 1\nOffered IP Address received\n"
                     "Option 54 length 4\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Offer: address 10.88.0.101, server 10.88.0.1, relay 0.0.0.0\n"
                     "\nDHCP test complete\n"),
            std::string::npos)
      << log;
  // The posting line reaches the global log, while the audit checked below ends before it.
  EXPECT_NE(log.find("\nPosting DHCP Test results to 127.0.0.1, port "), std::string::npos) << log;

  // The report, and what the test kept of it.
  const auto reports = report_server_->server().store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "dhcp");
  const std::string& body = reports[0].body;
  // rfind at position 0 checks that the body starts with the header; the value after ip= is
  // checked only in the client-address test.
  EXPECT_EQ(body.rfind("plugin=dhcp&src=act&ip=", 0), 0u) << body;
  EXPECT_NE(body.find("&testto=DHCPservers&testspecid=5&sid=sid-7&dhcp.offer=y"
                      "&dhcp.optsreq=1+3+6+15&dhcp.optsrecvd=53+54+51+1+3+6&detail.offer=y"
                      "&detail.optsreq=1+3+6+15&detail.optsrecvd=53+54+51+1+3+6&detail.console="),
            std::string::npos)
      << body;
  // The ids the engine keeps must be the ones the report server assigned to this report.
  EXPECT_EQ(Int(engine::GetDhcpReportId), reports[0].id);
  EXPECT_EQ(Int(engine::GetDhcpGroupId), reports[0].test_id);

  // The audit is the log the report carried: from the test's banner to the post.
  std::string audit = Text(engine::GetDhcpAuditText);
  // The audit begins with the banner written in SetUp, preceded by one more newline.
  EXPECT_EQ(audit.rfind("\n\nDHCP Test Audit\n", 0), 0u) << audit;
  EXPECT_NE(audit.find("\nDHCP test complete\n"), std::string::npos);
  EXPECT_EQ(audit.find("Posting"), std::string::npos);
  std::string encoded;
  // The report's console field holds the audit in its URL-encoded form, so the same encoding is
  // looked up in the body.
  engine::AppendUrlEncoded(&encoded, audit);
  EXPECT_NE(body.find(encoded), std::string::npos) << "the report's console holds the audit";
}

TEST_F(DhcpEngineTest, NoServerMeansEveryAttemptWaitsItsTimeOut) {
  StartFakeServer(nullptr);
  StartReportServer();
  // Two-second waits: a wait skipped (0 s) or doubled (4 s) stays far from either bound, even
  // with the stalls of a loaded machine.
  Create("1+3", 1, 2);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
  const long elapsed = Ms(Clock::now() - start);
  EXPECT_EQ(Status(), engine::kStatusComplete);

  const std::vector<DhcpDatagram> got = dhcp_server_->Received();
  ASSERT_EQ(got.size(), 2u) << "retries 1: two DISCOVERs";
  // Byte-identical DISCOVERs show that a retry reuses the first attempt's xid.
  EXPECT_EQ(got[0].bytes, got[1].bytes) << "the same DISCOVER, the same xid";
  const long gap = Ms(got[1].at - got[0].at);
  EXPECT_GE(gap, 1950) << "the second waits for the first one's time-out";
  EXPECT_LT(gap, 3200);
  EXPECT_GE(elapsed, 3950);
  EXPECT_LT(elapsed, 7000) << "four seconds of waiting, then the report";

  EXPECT_EQ(Int(engine::GetDhcpOffer), 0);
  int rc = 0;
  Text(engine::GetDhcpReceivedOptions, &rc);
  EXPECT_EQ(rc, engine::kErrNoData);
  uint32_t a = 0;
  // Reusing one variable for all three outputs is harmless here, because the call is expected to
  // fail with no data.
  EXPECT_EQ(engine::GetDhcpAddresses(test_.get(), &a, &a, &a), engine::kErrNoData);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "DHCP discover sent - waiting for offer...\n"), 2u);
  EXPECT_NE(log.find("\nDHCP server not detected\n"), std::string::npos);
  const auto reports = report_server_->server().store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("&dhcp.offer=n&dhcp.optsreq=1+3&dhcp.optsrecvd=&detail.offer=n"
                                 "&detail.optsreq=1+3&detail.optsrecvd=&detail.console="),
            std::string::npos)
      << reports[0].body;
}

TEST_F(DhcpEngineTest, ABindFailurePostsTheErrorReportBeforeItShowsTheFailure) {
  StartFakeServer(nullptr);
  StartReportServer();
  // Another socket holds the client port without sharing it: the bind fails for root too.
  platform::UniqueFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(client_port_);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

  Create("1+3", 0, 1);
  // Cleared first, so the kErrSocket read later can only have been set by this run.
  engine::SetLastTestError(0);
  // Passing 0 lets StartDhcpTest return while the run goes on, so the status is polled, every
  // millisecond for at most 20 s.
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 0), engine::kErrNone);
  // Read at the first sight of the failed status, as the agent's run loop does.
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
  while (Status() != engine::kStatusFailed && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(Status(), engine::kStatusFailed);
  // The error report must already be in the store when the failed status is first seen, so it is
  // posted before the status changes.
  const auto reports = report_server_->server().store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "error");
  // A port another program holds is no matter of privileges: code 2, with its own words.
  EXPECT_NE(reports[0].body.find("&testto=DHCPServer&error.source=Varnaquil&error.type=Plugin"
                                 "&error.id=dhcp&error.code=1114114&error.desc=DHCP: Failed to "
                                 "bind to DHCP client port. Another program holds it"),
            std::string::npos)
      << reports[0].body;
  EXPECT_EQ(Int(engine::GetDhcpReportId), reports[0].id) << "the error report's id, not 0";
  EXPECT_EQ(engine::GetLastTestError(), engine::kErrSocket);
  int32_t progress = 0;
  // With the run failed, the progress getter returns the socket error in place of a value.
  EXPECT_EQ(engine::GetDhcpProgress(test_.get(), &progress), engine::kErrSocket);
  EXPECT_EQ(Int(engine::GetDhcpOffer), 0);
  EXPECT_EQ(Text(engine::GetDhcpRequestedOptions), "1+3");
  int rc = 0;
  Text(engine::GetDhcpReceivedOptions, &rc);
  EXPECT_EQ(rc, engine::kErrNoData);
  EXPECT_TRUE(dhcp_server_->Received().empty()) << "no DISCOVER without the port";

  const std::string audit = Text(engine::GetDhcpAuditText);
  EXPECT_NE(audit.find("\nStarting DHCP Test\nRequesting options 1+3\n"
                       "\nFailed to bind to local port/interface: Error 98\n"
                       "The DHCP client port " +
                       std::to_string(client_port_) +
                       " is in use by another program\n"
                       "Failed to create udp socket\n"),
            std::string::npos)
      << audit;
  std::string encoded;
  engine::AppendUrlEncoded(&encoded, audit);
  // As on success, the error report's console carries the URL-encoded audit.
  EXPECT_NE(reports[0].body.find(encoded), std::string::npos);
}

// A fresh agent has no client address yet: the report fetches the server's configuration
// before it writes its header, whose ip= is then the address the server reports.
TEST_F(DhcpEngineTest, TheReportHeaderCarriesTheClientAddressTheServerReports) {
  StartFakeServer([](const DhcpDatagram& d, const testing::FakeDhcpServer::Send& send) {
    send(Reply(d, OfferOptions()));
  });
  StartReportServer();
  engine::SetLastClientAddress(0);
  Create("1", 0, 2);
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
  ASSERT_EQ(Status(), engine::kStatusComplete);
  const auto reports = report_server_->server().store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body.rfind("plugin=dhcp&src=act&ip=127.0.0.1&", 0), 0u)
      << reports[0].body.substr(0, 120);
}

// A server that answers late: an offer that comes during a later attempt (the same xid) is
// the test's; one that comes after the last attempt finds the test over ("DHCP server not
// detected", status 7), which ends on time either way.
TEST_F(DhcpEngineTest, LateOffers) {
  struct Case {
    int32_t retries;
    bool offered;
  } cases[] = {{1, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    // A fresh counter for each case; the responder runs on the fake server's thread, hence the
    // atomic, and only the first DISCOVER is answered.
    std::atomic<int> discovers{0};
    StartFakeServer([&discovers](const DhcpDatagram& d, const testing::FakeDhcpServer::Send& send) {
      // Only the first DISCOVER is answered, 1.5 s late (the responder's thread waits).
      if (++discovers > 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      send(Reply(d, OfferOptions()));
    });
    // Drops the previous case's test before a new one is created.
    test_.Reset();
    Create("1", c.retries, 1);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
    const long elapsed = Ms(Clock::now() - start);
    EXPECT_EQ(Status(), engine::kStatusComplete);
    EXPECT_EQ(Int(engine::GetDhcpOffer), c.offered ? 1 : 0);
    // The bound is 3500 ms for retries 1 and 2500 ms for retries 0: the attempts' seconds plus the
    // 1.5 s delay.
    EXPECT_LT(elapsed, (c.retries + 1) * 1000 + 1500) << "no attempt waits past its second";
    if (!c.offered) {
      EXPECT_NE(Log().find("\nDHCP server not detected\n"), std::string::npos);
    }
    // The endpoint override goes first, then the server it names, so the next case starts a new
    // server on a new port.
    endpoints_.reset();
    dhcp_server_.reset();
  }
}

TEST_F(DhcpEngineTest, ABindFailureWithoutAReportServerHasNoReportId) {
  StartFakeServer(nullptr);
  platform::UniqueFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(client_port_);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // An empty option list and no report server: the bind still fails, the report id comes back as
  // -1, and the requested options have no data.
  Create("", 0, 1);
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
  EXPECT_EQ(Status(), engine::kStatusFailed);
  EXPECT_EQ(Int(engine::GetDhcpReportId), -1);
  int rc = 0;
  Text(engine::GetDhcpRequestedOptions, &rc);
  EXPECT_EQ(rc, engine::kErrNoData);
}

TEST_F(DhcpEngineTest, AFloodOfForeignDatagramsDoesNotHoldTheTest) {
  // Foreign datagrams for longer than the test waits (bounded in count and time).
  StartFakeServer([](const DhcpDatagram& d, const testing::FakeDhcpServer::Send& send) {
    const Bytes foreign = Reply(d, OfferOptions(), false);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(3000);
    // Sends the same foreign offer up to 100000 times for at most 3 s, which is longer than the
    // test's single one-second attempt.
    for (int i = 0; i < 100000 && Clock::now() < end; ++i) send(foreign);
  });
  Create("1", 0, 1);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
  const long elapsed = Ms(Clock::now() - start);
  EXPECT_EQ(Status(), engine::kStatusComplete);
  // With retries 0 and a 1-second timeout, the run lasts at least about a second and must end well
  // before the flood does.
  EXPECT_GE(elapsed, 950);
  // An attempt each datagram stretched would last past the flood's end (3 s) plus a second.
  EXPECT_LT(elapsed, 3000) << "the one-second attempt ends on time";
  EXPECT_EQ(Int(engine::GetDhcpOffer), 0);
  EXPECT_EQ(dhcp_server_->Received().size(), 1u) << "retries 0: a single DISCOVER";
  // More than ten foreign replies were read and set aside during the attempt.
  EXPECT_GT(CountOf(Log(), "DHCP response not for us\n"), 10u);
}

TEST_F(DhcpEngineTest, TerminateStopsAWaitWithinAboutASecond) {
  StartFakeServer(nullptr);
  // The largest retry count and per-attempt wait, so the run could only end this soon through
  // TerminateDhcpTest.
  Create("", engine::kDhcpMaxRetries, engine::kDhcpMaxTimeoutSeconds);
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 0), engine::kErrNone);
  // Waits up to 10 s for the first DISCOVER, so termination lands while an attempt is waiting.
  ASSERT_TRUE(dhcp_server_->WaitForDatagrams(1, 10000));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(engine::TerminateDhcpTest(test_.get()), engine::kErrNone);
  EXPECT_LT(Ms(Clock::now() - start), 5000) << "not the 60 s the attempt would wait";
  EXPECT_EQ(Status(), engine::kStatusTerminated);
  // No second DISCOVER goes out after the test is terminated.
  EXPECT_EQ(dhcp_server_->Received().size(), 1u);
}

TEST_F(DhcpEngineTest, TheLongestOptionListGoesOutWhole) {
  StartFakeServer([](const DhcpDatagram& d, const testing::FakeDhcpServer::Send& send) {
    send(Reply(d, OfferOptions()));
  });
  std::string options;
  Bytes codes;
  // Codes 1 to 255, with a trailing '+' that the engine accepts, and the byte list of the same
  // codes for comparison.
  for (int i = 1; i <= 255; ++i) {
    options += std::to_string(i) + "+";
    codes.push_back(static_cast<uint8_t>(i));
  }
  Create(options.c_str(), 0, 10);  // the offer ends the wait; the time-out is only headroom
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
  EXPECT_EQ(Status(), engine::kStatusComplete);
  const std::vector<DhcpDatagram> got = dhcp_server_->Received();
  ASSERT_EQ(got.size(), 1u);
  // 240 header bytes, 3 for the message type, 2 + 255 for option 55 and 1 end byte: 501.
  EXPECT_EQ(got[0].bytes.size(), 501u);
  EXPECT_EQ(testing::RequestedCodesOf(got[0].bytes), codes);
  EXPECT_EQ(Int(engine::GetDhcpOffer), 1);
}

TEST_F(DhcpEngineTest, ARestartForgetsThePreviousOffer) {
  std::atomic<bool> answer{true};
  StartFakeServer([&answer](const DhcpDatagram& d, const testing::FakeDhcpServer::Send& send) {
    if (answer.load()) send(Reply(d, OfferOptions()));
  });
  // The 10-second wait is never reached, because the answered first run completes as soon as its
  // offer arrives.
  Create("1", 0, 10);  // the offer ends the wait; the time-out is only headroom
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
  EXPECT_EQ(Int(engine::GetDhcpOffer), 1);
  // The fake server now stays silent, and the second run is set to a single one-second attempt.
  answer.store(false);
  ASSERT_EQ(engine::SetDhcpRetries(test_.get(), 0, 1), engine::kErrNone);
  ASSERT_EQ(engine::StartDhcpTest(test_.get(), 1), engine::kErrNone);
  EXPECT_EQ(Status(), engine::kStatusComplete);
  // The restart clears the first run's offer: no offer and no received options.
  EXPECT_EQ(Int(engine::GetDhcpOffer), 0);
  int rc = 0;
  Text(engine::GetDhcpReceivedOptions, &rc);
  EXPECT_EQ(rc, engine::kErrNoData);
}

}  // namespace
}  // namespace zorvi::component
