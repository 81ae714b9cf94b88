// A fleet: two plimsek-servers on one PostgreSQL database, and the agent running tests against
// each (speed, VoIP, the route test's two reports) in one group begun on the first. Every
// report id is distinct, the group holds the reports of both servers, and the admin listener
// of either shows them all. Skips, with the reason, without the test cluster scripts/test
// starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/icmp_echo.h"
#include "testing/fake_icmp.h"
#include "testing/testserver/postgres_test_db.h"
#include "testing/testserver/test_client.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/fleet_support.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using testing::FakeHop;
using testing::Ip;
using testserver::testing::PostgresTestDb;

class FleetE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = PostgresTestDb::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    db_ = std::make_unique<PostgresTestDb>();
    ASSERT_FALSE(db_->uri().empty()) << db_->error();
    for (const char* name : {"fleet-a", "fleet-b"}) {
      testserver::ServerSettings s = FleetServerSettings(db_->uri(), name);
      s.voip.upload_listen = 0;
      s.voip.download_listen = 0;
      s.voip.sip_listen = 0;
      servers_.push_back(std::make_unique<testserver::Server>(s));
      std::string error;
      ASSERT_TRUE(servers_.back()->Start(&error)) << error;
      ASSERT_TRUE(servers_.back()->NotReadyReason().empty()) << servers_.back()->NotReadyReason();
    }
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
  }
  void TearDown() override {
    agent_.reset();
    for (auto& s : servers_) s->Stop();
  }

  std::string ServerText(size_t i) const {
    return "127.0.0.1:" + std::to_string(servers_[i]->http_port());
  }

  testing::FakeIcmpNetwork net_;
  std::unique_ptr<PostgresTestDb> db_;
  std::vector<std::unique_ptr<testserver::Server>> servers_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
};

TEST_F(FleetE2eTest, OneGroupAcrossTwoServersOfOneDatabase) {
  net_.SetPath({{Ip(10, 0, 0, 1)}}, {Ip(127, 0, 0, 1)});
  platform::ScopedIcmpEchoOpener use(net_.Opener());

  // The group begins on the first server: its first report names it.
  const ReportIdMessage first = RunForReportIds(
      page_, "testtype=speed&testto=" + ServerText(0) + kQuickSpeed + "&groupid=0", 1)[0];
  ASSERT_GT(first.report_id, 0);
  const int64_t group = first.group_id;
  ASSERT_EQ(group, first.report_id);
  const std::string in_group = "&groupid=" + std::to_string(group);

  std::vector<ReportIdMessage> ids = {first};
  auto run = [&](const std::string& params, size_t server, int reports) {
    for (const ReportIdMessage& m :
         RunForReportIds(page_, params + "&testto=" + ServerText(server) + in_group, reports)) {
      ids.push_back(m);
    }
  };
  run(std::string("testtype=voip") + kQuickVoip, 1, 1);
  run(std::string("testtype=route") + kQuickRoute, 0, 2);
  run(std::string("testtype=speed") + kQuickSpeed, 1, 1);
  ASSERT_EQ(ids.size(), 5u);
  std::set<int64_t> distinct;
  for (const ReportIdMessage& m : ids) {
    EXPECT_GT(m.report_id, 0) << m.text;
    EXPECT_EQ(m.group_id, group) << m.text;
    EXPECT_TRUE(distinct.insert(m.report_id).second) << "report id " << m.report_id << " twice";
  }

  // Either admin listener shows the whole group, with the server that stored each report.
  nlohmann::json seen[2];
  for (size_t i = 0; i < 2; ++i) {
    seen[i] =
        AdminJson(servers_[i]->admin_port(), "/inspect/reports?testid=" + std::to_string(group));
    ASSERT_TRUE(seen[i].is_array()) << seen[i];
  }
  EXPECT_EQ(seen[0], seen[1]);
  ASSERT_EQ(seen[0].size(), 5u) << seen[0];
  std::multiset<std::string> servers;
  std::multiset<std::string> plugins;
  std::set<int64_t> stored;
  for (const auto& r : seen[0]) {
    servers.insert(r["server"].get<std::string>());
    plugins.insert(r["plugin"].get<std::string>());
    stored.insert(r["id"].get<int64_t>());
    EXPECT_EQ(r["testid"].get<int64_t>(), group);
  }
  EXPECT_EQ(stored, distinct) << "every id the agent was told is stored, and nothing else";
  EXPECT_EQ(servers.count("fleet-a"), 3u);  // speed and the route test's two reports
  EXPECT_EQ(servers.count("fleet-b"), 2u);  // VoIP and speed
  EXPECT_EQ(plugins, (std::multiset<std::string>{"route", "route", "speed", "speed", "voip"}));
  EXPECT_EQ(AdminJson(servers_[0]->admin_port(), "/inspect/reports"),
            AdminJson(servers_[1]->admin_port(), "/inspect/reports"));
}

}  // namespace
}  // namespace zorvi::e2e
