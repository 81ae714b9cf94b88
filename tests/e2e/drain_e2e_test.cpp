// A server asked to stop while the agent runs a 20 s speed test: SIGTERM makes it unready and
// refuse new tickets, the running test completes and its report is stored, and then the server
// exits 0 by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/testserver/server_process.h"
#include "testing/testserver/test_client.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/fleet_support.h"
#include "testserver/store/report_store.h"

namespace zorvi::e2e {
namespace {

using testserver::testing::EngineGet;
using testserver::testing::Exchange;
using Clock = std::chrono::steady_clock;

// Sends a GET for path to the given port and keeps only the response body, so callers compare body
// text and never see the status or headers.
std::string Get(uint16_t port, const std::string& path) {
  return Exchange(port, EngineGet("127.0.0.1", path)).body;
}

TEST(DrainE2eTest, ARunningSpeedTestCompletesAndIsStoredAfterSigterm) {
  testing::TempDir dir;
  const std::string db = dir.File("reports.db");
  // Paced, so that the 20 s download costs the machine little.
  testserver::testing::ServerProcess server(
      PLIMSEK_SERVER_BINARY,
      {"--port", "0", "--quiet", "--db", db, "--rate-limit", "20000000", "--drain-seconds", "60"});
  // Port 0 lets the server pick its own port; the text form is kept because it is spliced into the
  // testto parameter below, and an empty result means the server never reported listening.
  const std::string port_text = server.WaitForListeningPort();
  ASSERT_FALSE(port_text.empty()) << server.err();
  const auto port = static_cast<uint16_t>(std::stoi(port_text));
  const uint16_t admin = server.WaitForAdminPort();
  ASSERT_NE(admin, 0);

  RunningAgent agent;
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  // testtime=20000 asks for a 20 s test and doupload=no leaves only the download phase, so the
  // drain has to outlast one long download.
  page.SendRequest(12, 0,
                   "testtype=speed&testto=127.0.0.1:" + port_text +
                       "&testtime=20000&doupload=no&numsockets=1&rttnumtests1=1&rttnumtests2=1"
                       "&groupid=-1");
  // Once its download runs, the server is told to stop.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Matching the whole line, newlines included, means a gauge value such as 10 cannot pass for 1;
  // the loop polls every 20 ms and gives up after 20 s.
  while (Get(admin, "/metrics").find("\nplimsek_tests_running{kind=\"speed_download\"} 1\n") ==
         std::string::npos) {
    ASSERT_LT(Clock::now(), deadline) << "the download never began";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Taken before the signal, so the later elapsed-time check measures everything from the moment
  // of SIGTERM.
  const auto signalled = Clock::now();
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitForError("SIGTERM, draining")) << server.err();
  EXPECT_EQ(Get(admin, "/readyz"), "not ready: draining\n");
  // While draining, the ticket endpoint answers MAX instead of handing out a ticket.
  EXPECT_EQ(Get(port, "plimsek/PlimsekServer/ticket"), "MAX") << "no new test begins";

  const std::vector<ReportIdMessage> ids = [&] {
    std::vector<ReportIdMessage> found;
    page.Until(
        [&](const std::string& m) {
          // The report id follows the marker; 23 is the length of "0100012001020000&repid=" (16
          // digits plus 7 characters), so substr starts at the number itself.
          const size_t at = m.find("0100012001020000&repid=");
          if (at == std::string::npos) return false;
          found.push_back({m, std::stoll(m.substr(at + 23)), -1});
          return true;
        },
        60000);
    return found;
  }();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_GT(ids[0].report_id, 0) << ids[0].text;
  // The download had begun just before SIGTERM, so a full 20 s test leaves at least 15 s after the
  // signal; less would mean the test was cut short.
  EXPECT_GE(Clock::now() - signalled, std::chrono::seconds(15)) << "the test ran its course";
  EXPECT_EQ(server.WaitForExit(15000), 0) << server.err();

  // The database is opened only after the server has exited, so it holds only what the server
  // itself wrote.
  testserver::StoreSettings settings;
  settings.location = db;
  std::string error;
  auto store = testserver::OpenReportStore(settings, &error);
  ASSERT_NE(store, nullptr) << error;
  const auto reports = store->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, ids[0].report_id);
  EXPECT_EQ(reports[0].plugin, "speed");
}

}  // namespace
}  // namespace zorvi::e2e
