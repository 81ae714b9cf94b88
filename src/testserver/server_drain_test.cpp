// When a draining server counts itself drained: not while a test that began before the drain
// has yet to post its report, and not later because operators poll its admin listener.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/testserver/test_client.h"
#include "testserver/server.h"

namespace zorvi::testserver {
namespace {

using std::chrono::milliseconds;
using testing::EngineGet;
using testing::EnginePost;
using testing::Exchange;
using testing::RunningServer;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kQuiet{50};

// Waits until the server counts itself drained, asking `poll` in between; false at `limit`.
template <typename Poll>
bool AwaitDrained(Server& server, milliseconds report_wait, milliseconds limit, Poll poll) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (server.Drained(kQuiet, report_wait)) return true;
    poll();
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(ServerDrain, WaitsForTheReportOfATestThatBeganBeforeTheDrain) {
  RunningServer running;
  Server& server = running.server();
  ASSERT_EQ(Exchange(running.port(), EngineGet("127.0.0.1", "plimsek/PlimsekServer/pkz")).status,
            200);
  ASSERT_EQ(Exchange(running.port(), EngineGet("127.0.0.1", "plimsek/PlimsekServer/ticket")).body,
            "1,0,n");
  server.BeginDrain();
  // Long past the quiet time nothing runs, but the agent is still working out its report.
  std::this_thread::sleep_for(kQuiet * 4);
  EXPECT_FALSE(server.Drained(kQuiet, milliseconds(60000)));
  const auto report = Exchange(
      running.port(), EnginePost("127.0.0.1", "plimsek/PlimsekServer/report", "plugin=speed&x=1"));
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_TRUE(AwaitDrained(server, milliseconds(60000), milliseconds(10000), [] {}));
}

TEST(ServerDrain, GivesUpOnAReportThatDoesNotComeAfterItsWait) {
  RunningServer running;
  Server& server = running.server();
  // The wait counts from the last thing the server saw: the configuration request.
  const auto began = Clock::now();
  ASSERT_EQ(Exchange(running.port(), EngineGet("127.0.0.1", "plimsek/PlimsekServer/pkz")).status,
            200);
  server.BeginDrain();
  EXPECT_TRUE(AwaitDrained(server, milliseconds(400), milliseconds(10000), [] {}));
  EXPECT_GE(Clock::now() - began, milliseconds(400)) << "it did not wait for the report";
}

TEST(ServerDrain, ConfigurationsDuringTheDrainAreNotWaitedFor) {
  RunningServer running;
  Server& server = running.server();
  server.BeginDrain();
  ASSERT_EQ(Exchange(running.port(), EngineGet("127.0.0.1", "plimsek/PlimsekServer/pkz")).status,
            200);
  EXPECT_EQ(Exchange(running.port(), EngineGet("127.0.0.1", "plimsek/PlimsekServer/ticket")).body,
            "MAX");
  EXPECT_TRUE(AwaitDrained(server, milliseconds(60000), milliseconds(10000), [] {}));
}

TEST(ServerDrain, PollingTheAdminListenerDoesNotHoldTheDrainOpen) {
  RunningServer running;
  Server& server = running.server();
  server.BeginDrain();
  int polls = 0;
  EXPECT_TRUE(AwaitDrained(server, milliseconds(60000), milliseconds(10000), [&] {
    ++polls;
    EXPECT_EQ(Exchange(running.admin_port(), EngineGet("127.0.0.1", "/readyz")).status, 503);
  }));
  EXPECT_GE(polls, 1);
}

}  // namespace
}  // namespace zorvi::testserver
