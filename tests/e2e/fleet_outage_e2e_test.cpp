// The fleet's database stopped in the middle of a run and started again: the agent's report
// posts get the refusal it repeats (no answer at all, tried again up to four times by the
// engine's posting), nothing is acknowledged that is not stored, and the server's readiness
// turns to "not ready" and back once the database returns. It stops the test cluster itself,
// so ctest runs it alone (RUN_SERIAL); it skips, with the reason, without the cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/icmp_echo.h"
#include "testing/fake_icmp.h"
#include "testing/testserver/postgres_test_db.h"
#include "testing/testserver/test_client.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/fleet_support.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using testing::Ip;
using testserver::testing::EngineGet;
using testserver::testing::EnginePost;
using testserver::testing::Exchange;
using testserver::testing::PostgresTestDb;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRetryMs = 500;

class FleetOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = PostgresTestDb::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    // A database named by its URI alone (someone else's server) is not ours to stop.
    if (std::getenv("ZORVI_TEST_PGCLUSTER") == nullptr) {
      GTEST_SKIP() << "ZORVI_TEST_PGCLUSTER is not set: no test cluster of our own to stop";
    }
    db_ = std::make_unique<PostgresTestDb>();
    ASSERT_FALSE(db_->uri().empty()) << db_->error();
    testserver::ServerSettings s = FleetServerSettings(db_->uri(), "outage");
    s.store_retry_ms = kRetryMs;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
  }
  void TearDown() override {
    std::string error;
    // Whatever happened, the cluster runs again for the tests after this one.
    if (cluster_stopped_) {
      EXPECT_TRUE(PostgresTestDb::StartCluster(&error)) << error;
    }
    agent_.reset();
    if (server_) server_->Stop();
  }

  std::string Ready() const {
    const auto r = Exchange(server_->admin_port(), EngineGet("127.0.0.1", "/readyz"));
    return std::to_string(r.status) + " " + r.body;
  }
  // Waits (up to 15 s) until /readyz starts with `expected`.
  bool AwaitReady(const std::string& expected) const {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Ready().rfind(expected, 0) != 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  double StoreRefusals() const {
    const std::string text = server_->metrics().Text();
    const std::string key = "plimsek_refusals_total{reason=\"store unavailable\"} ";
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
  }
  std::string Params(const std::string& kind, const std::string& extra) const {
    return "testtype=" + kind + "&testto=127.0.0.1:" + std::to_string(server_->http_port()) +
           extra + "&groupid=-1";
  }

  testing::FakeIcmpNetwork net_;
  std::unique_ptr<PostgresTestDb> db_;
  std::unique_ptr<testserver::Server> server_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
  bool cluster_stopped_ = false;
};

TEST_F(FleetOutageTest, PostsAreRefusedSoThatTheAgentRepeatsThemAndReadinessFollows) {
  net_.SetPath({{Ip(10, 0, 0, 1)}}, {Ip(127, 0, 0, 1)});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  std::set<int64_t> acknowledged;
  for (const ReportIdMessage& m : RunForReportIds(page_, Params("route", kQuickRoute), 2)) {
    ASSERT_GT(m.report_id, 0) << m.text;
    acknowledged.insert(m.report_id);
  }
  EXPECT_EQ(Ready(), "200 ready\n");

  // The database goes away while a speed test runs; its one post (the speed test does not
  // repeat it) finds the store away.
  page_.SendRequest(12, 0, Params("speed", "&testtime=1500&rttnumtests1=1&rttnumtests=1"));
  std::string error;
  ASSERT_TRUE(PostgresTestDb::StopCluster(&error)) << error;
  cluster_stopped_ = true;
  std::vector<std::string> speed = page_.Until(
      [](const std::string& m) { return m.find("0100012001020000&repid=") != std::string::npos; },
      30000);
  ASSERT_FALSE(speed.empty());
  EXPECT_NE(speed.back().find("&repid=-1"), std::string::npos) << speed.back();
  EXPECT_TRUE(AwaitReady("503 not ready: store unavailable: ")) << Ready();

  // A post that cannot be stored is read whole and the connection closed without an answer:
  // status 0 to the agent's client, the one answer it posts again after.
  const auto start = Clock::now();
  const auto raw =
      Exchange(server_->http_port(),
               EnginePost("127.0.0.1", "plimsek/PlimsekServer/report", "plugin=x"), 10000);
  EXPECT_EQ(raw.status, 0) << raw.body;
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kRetryMs)) << "it was retried first";

  // The route test posts through the engine's repeating post: each of its two reports is
  // tried four times, and neither is acknowledged.
  const double refused_before = StoreRefusals();
  for (const ReportIdMessage& m : RunForReportIds(page_, Params("route", kQuickRoute), 2)) {
    EXPECT_EQ(m.report_id, -1) << m.text;
  }
  EXPECT_EQ(StoreRefusals() - refused_before, 8) << "two reports, four tries each";

  // The database returns; so does readiness, without any post to notice it.
  ASSERT_TRUE(PostgresTestDb::StartCluster(&error)) << error;
  cluster_stopped_ = false;
  EXPECT_TRUE(AwaitReady("200 ready")) << Ready();
  for (const ReportIdMessage& m :
       RunForReportIds(page_, Params("speed", std::string(kQuickSpeed)), 1)) {
    ASSERT_GT(m.report_id, 0) << m.text;
    acknowledged.insert(m.report_id);
  }

  // Exactly what was acknowledged is stored.
  std::set<int64_t> stored;
  for (const auto& r : server_->store().Reports()) stored.insert(r.id);
  EXPECT_EQ(stored, acknowledged);
}

}  // namespace
}  // namespace zorvi::e2e
