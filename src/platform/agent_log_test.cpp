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

}  // namespace
}  // namespace zorvi::platform
