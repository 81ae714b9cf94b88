#include "platform/agent_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace zorvi::platform {
namespace {

TEST(AgentLogTest, FirstLineTruncatesThenLinesAppendAsGiven) {
  testing::TempDir dir;
  const std::string path = dir.File("log.txt");
  ASSERT_TRUE(testing::WriteFileBytes(path, "from an earlier run\n"));
  SetAgentLogPathForTesting(path);
  SetAgentLogEnabled(true);
  AgentLog("Starting Websocket Server on port %d\n", 32658);
  AgentLog("no newline");
  AgentLog("%s", std::string(3000, 'x').c_str());  // longer than the stack buffer
  EXPECT_EQ(testing::ReadFileBytes(path),
            "Starting Websocket Server on port 32658\nno newline" + std::string(3000, 'x'));
  SetAgentLogEnabled(false);
  AgentLog("dropped\n");
  EXPECT_EQ(testing::ReadFileBytes(path).find("dropped"), std::string::npos);
  SetAgentLogEnabled(true);
}

TEST(AgentLogTest, ConcurrentLinesAreNotLost) {
  testing::TempDir dir;
  SetAgentLogPathForTesting(dir.File("log.txt"));
  SetAgentLogEnabled(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) AgentLog("t%d-%d\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::string text = testing::ReadFileBytes(dir.File("log.txt"));
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; ++i) {
      EXPECT_NE(text.find("t" + std::to_string(t) + "-" + std::to_string(i) + "\n"),
                std::string::npos);
    }
  }
}

// Refusals and start-up failures must reach a service's journal although the log is switched
// off a second after the start: standard error gets them whatever the switch.
TEST(AgentLogTest, WarningsReachStandardErrorWhetherTheLogIsOnOrOff) {
  testing::TempDir dir;
  const std::string path = dir.File("log.txt");
  SetAgentLogPathForTesting(path);
  for (const bool enabled : {true, false}) {
    SetAgentLogEnabled(enabled);
    ::testing::internal::CaptureStderr();
    AgentWarning("Origin refused: %s\n", enabled ? "https://on.example" : "https://off.example");
    AgentWarning("no newline %d", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("zorvi: Origin refused: ") +
                  (enabled ? "https://on.example" : "https://off.example") +
                  "\nzorvi: no newline 1\n");
  }
  SetAgentLogEnabled(true);
  // The log has the line while it is on, and nothing while it is off.
  EXPECT_EQ(testing::ReadFileBytes(path), "Origin refused: https://on.example\nno newline 1");
}

}  // namespace
}  // namespace zorvi::platform
