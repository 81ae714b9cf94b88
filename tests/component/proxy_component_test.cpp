// The engine's requests through a real HTTP proxy (tinyproxy with Basic credentials) to the
// reference test server: the configuration, a ticket and a report all arrive.
#include <gtest/gtest.h>

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/report/speed_report.h"
#include "engine/report/speed_report_send.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/status_codes.h"
#include "testing/http/http_test_support.h"
#include "testing/http/tinyproxy_fixture.h"
#include "testserver/server.h"

namespace zorvi {
namespace {

TEST(ProxyComponentTest, ConfigurationTicketAndReportThroughTinyproxy) {
  using engine::testing::Tinyproxy;
  if (!Tinyproxy::Available()) GTEST_SKIP() << Tinyproxy::kPath << " is not installed";
  engine::SetConfigDirectory(nullptr);
  ASSERT_EQ(engine::LogInit(1 << 20), 0);
  // The absolute form a proxy receives has no port: the server takes port 80 on a loopback
  // address of this test's own.
  testserver::ServerSettings s;
  s.address = engine::testing::OwnLoopbackAddress();
  s.port = 80;
  s.quiet = true;
  testserver::Server server(s);
  std::string error;
  if (!server.Start(&error)) GTEST_SKIP() << "cannot listen on " << s.address << ":80: " << error;

  testing::TempDir dir;
  Tinyproxy proxy(dir);
  ASSERT_TRUE(proxy.WaitReady(5000)) << proxy.Log();
  engine::testing::UseProxySettings("127.0.0.1", proxy.port(), "user", "pass");

  engine::ServerConfigPtr config = engine::MakeServerConfig(s.address.c_str());
  ASSERT_NE(config, nullptr);
  engine::ClearServerConfigCache();
  ASSERT_TRUE(engine::GetServerConfig(config.get())) << proxy.Log();
  EXPECT_EQ(config->version_major, 1);
  EXPECT_EQ(config->test_password, "plimsek");

  std::string ticket;
  EXPECT_EQ(engine::HttpGet(
                s.address.c_str(), "plimsek/PlimsekServer/ticket/ra",
                [&](const char* d, int n, void*, engine::HttpResponse*) {
                  ticket.assign(d, static_cast<size_t>(n));
                  return 0;
                },
                nullptr),
            200);
  EXPECT_EQ(ticket.substr(ticket.rfind(',')), ",y") << "the server sees the proxy: " << ticket;

  engine::SpeedReport* report = nullptr;
  ASSERT_EQ(engine::CreateSpeedReport(&report), engine::kErrNone);
  int32_t report_id = -1;
  EXPECT_EQ(engine::SendSpeedTestReport(report, s.address.c_str(), "proxy-test", &report_id),
            engine::kErrNone);
  engine::DestroySpeedReport(report);
  EXPECT_GT(report_id, 0);
  const auto reports = server.store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "speed");
  EXPECT_EQ(reports[0].sid, "proxy-test");

  engine::testing::UseNoProxy();
  server.Stop();
}

}  // namespace
}  // namespace zorvi
