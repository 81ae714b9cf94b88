// Version and update negotiation end to end with the real self-updater: the zorvi program in
// managed mode against plimsek-server's update paths, a page that is offered the update,
// accepts it and asks for the version again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/child_process.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

const std::string kZorvi = ZORVI_BINARY;
const std::string kReply = "%%0301000249010200005.46";
const std::string kOptionalOffer =
    "%%010100025001020000There is an update for the test environment available. Would you "
    "like to update?";
const std::string kAccepted = "%%010100025201000000";

bool Eventually(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An answer the agent sends at once; the wait is for a sanitizer build on a loaded machine.
constexpr int kAnswerMs = 15000;

TEST(UpdateE2eTest, OfferAcceptDownloadAndAskAgain) {
  testing::TempDir updates;
  ASSERT_EQ(mkdir(updates.File("zorvi").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(updates.File("zorvi/linux").c_str(), 0755), 0);
  ASSERT_TRUE(testing::WriteFileBytes(updates.File("zorvi/linux/version.txt"),
                                      "appname=zorvi\r\nmajorversion=5\r\nminorversion=50\r\n"));
  const std::string application(300000, '\x7f');
  ASSERT_TRUE(testing::WriteFileBytes(updates.File("zorvi/linux/application"), application));
  testserver::ServerSettings s;
  s.port = 0;
  s.quiet = true;
  s.appupdates_dir = updates.path();
  s.speed.download_listen = 0;
  s.speed.upload_listen = 0;
  testserver::Server server(s);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  testing::TempDir dir;
  const int port = FreePortPair();
  ChildProcess agent(kZorvi,
                     {kZorvi, "-p" + std::to_string(port), "managed",
                      "--update-host=127.0.0.1:" + std::to_string(server.http_port())},
                     {{"ZORVI_PROGRAM_DIR", dir.path()}, {"ZORVI_LOCK_FILE", dir.File("lock")}},
                     dir.path());
  // The updater checks at once; the page asks once the check is done.
  const std::string updater_log = dir.File("AppUpdaterLog.txt");
  ASSERT_TRUE(Eventually(
      [&] {
        return testing::ReadFileBytes(updater_log)
                   .find("HttpGet returned 200. Version on server is 5.50\n") != std::string::npos;
      },
      10000))
      << testing::ReadFileBytes(updater_log);

  PageConnection page;
  ASSERT_TRUE(Eventually(
      [&] { return page.Connect("ws://127.0.0.1:" + std::to_string(port) + "/"); }, 10000));
  ASSERT_TRUE(page.SendRequest(9, 249, "540", "560"));
  EXPECT_EQ(page.Next(kAnswerMs), kReply);
  EXPECT_EQ(page.Next(kAnswerMs), kOptionalOffer);
  // Nothing is fetched before the page accepts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(testing::FileExists(dir.File("appupdate")));

  ASSERT_TRUE(page.SendRequest(9, 250));
  EXPECT_EQ(page.Next(kAnswerMs), kAccepted);
  const auto accepted = std::chrono::steady_clock::now();
  // Within the updater's five-second tick; the extra seconds are for a loaded machine.
  ASSERT_TRUE(Eventually(
      [&] { return testing::ReadFileBytes(dir.File("appupdate")) == application; }, 9000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted).count();
  EXPECT_LT(seconds, 9.0);

  // The running program is still 5.46: the page hears the same reply and offer again.
  ASSERT_TRUE(page.SendRequest(9, 249, "540", "560"));
  EXPECT_EQ(page.Next(kAnswerMs), kReply);
  EXPECT_EQ(page.Next(kAnswerMs), kOptionalOffer);
  EXPECT_EQ(agent.Stop(SIGTERM), 0);
  EXPECT_NE(agent.out().find("AppUpdaterThread running\nCurrent version of app is 5.46\n"),
            std::string::npos)
      << agent.out();
  server.Stop();
}

}  // namespace
}  // namespace zorvi::e2e
