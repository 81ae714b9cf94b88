/*
 * Builds an update tree in a temporary directory, with the two served files, an extra file, a
 * secret outside the tree and a link pointing at it. A real server then answers these requests,
 * and the tests check the statuses, content types and bodies, the cut answer, and the start error
 * for a missing directory.
 */
#include "testserver/appupdates/app_update_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/testserver/test_client.h"

namespace zorvi::testserver {
namespace {

using zorvi::testing::TempDir;
using zorvi::testing::WriteFileBytes;

class AppUpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout is updates/zorvi/linux/, holding version.txt, application and other.txt.
    // secret.txt sits beside updates/.
    const std::string linux_dir = dir_.File("updates/zorvi/linux");
    ASSERT_EQ(mkdir(dir_.File("updates").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.File("updates/zorvi").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(linux_dir.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileBytes(linux_dir + "/version.txt", "majorversion=5\nminorversion=50\n"));
    ASSERT_TRUE(WriteFileBytes(linux_dir + "/application", std::string(100000, 'A')));
    ASSERT_TRUE(WriteFileBytes(linux_dir + "/other.txt", "not served"));
    ASSERT_TRUE(WriteFileBytes(dir_.File("secret.txt"), "secret"));
    // linux_dir/../../x resolves to updates/x, a link to the secret. This lets
    // "/appupdates/x/linux/…" test a link that leads out of the tree.
    ASSERT_EQ(symlink(dir_.File("secret.txt").c_str(), (linux_dir + "/../../x").c_str()), 0);
  }
  // Port 0 lets the system choose a free port, which server.port() then reports.
  ServerSettings Settings(uint64_t cut_after = 0) {
    ServerSettings s;
    s.port = 0;
    s.quiet = true;
    s.appupdates_dir = dir_.File("updates");
    s.appupdates_cut_after = cut_after;
    return s;
  }
  TempDir dir_;
};

// The ".." case fails Split because it has four segments, so it is 404. "%2e%2e" passes Split's
// shape and name checks, so its 403 comes from the file service. No case may return the secret's
// contents.
TEST_F(AppUpdateServiceTest, ServesTheTwoFilesAndNothingElse) {
  testing::RunningServer server(Settings());
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/appupdates/zorvi/linux/version.txt", 200, "text/plain"},
      {"/appupdates/zorvi/linux/application", 200, "application/octet-stream"},
      {"/appupdates/zorvi/linux/other.txt", 404, nullptr},
      {"/appupdates/zorvi/windows/version.txt", 404, nullptr},
      {"/appupdates/zorvi/version.txt", 404, nullptr},
      {"/appupdates/x/linux/version.txt", 404, nullptr},
      {"/appupdates/../secret.txt/linux/version.txt", 404, nullptr},
      {"/appupdates/%2e%2e/zorvi/version.txt", 403, nullptr},
      {"/appupdates/zorvi/linux/version.txt/", 404, nullptr},
      {"/appupdates/", 404, nullptr},
  };
  for (const Case& c : cases) {
    testing::RawResponse r =
        testing::Exchange(server.port(), testing::EngineGet("127.0.0.1", c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
    if (c.type != nullptr) {
      EXPECT_EQ(*r.Header("Content-Type"), c.type) << c.path;
    }
  }
  testing::RawResponse v = testing::Exchange(
      server.port(), testing::EngineGet("127.0.0.1", "/appupdates/zorvi/linux/version.txt"));
  EXPECT_EQ(v.body, "majorversion=5\nminorversion=50\n");
  testing::RawResponse a = testing::Exchange(
      server.port(), testing::EngineGet("127.0.0.1", "/appupdates/zorvi/linux/application"));
  EXPECT_EQ(a.body, std::string(100000, 'A'));
}

// An empty directory setting gives 404 even for a path that matches the layout.
TEST_F(AppUpdateServiceTest, NoDirectoryNoUpdates) {
  ServerSettings s = Settings();
  s.appupdates_dir.clear();
  testing::RunningServer server(s);
  EXPECT_EQ(
      testing::Exchange(server.port(),
                        testing::EngineGet("127.0.0.1", "/appupdates/zorvi/linux/version.txt"))
          .status,
      404);
}

// A raw socket reads until the server closes, so the short body can be checked directly. The
// header declares 100000 bytes, while the body after the blank line holds exactly 1000.
TEST_F(AppUpdateServiceTest, ACutApplicationDeclaresAllAndSendsPart) {
  testing::RunningServer server(Settings(1000));
  auto fd = zorvi::testing::ConnectLoopback(server.port());
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(testing::SendBytes(
      fd.get(), testing::EngineGet("127.0.0.1", "/appupdates/zorvi/linux/application")));
  std::string answer;
  EXPECT_TRUE(testing::ReadUntilClosed(fd.get(), &answer));
  EXPECT_NE(answer.find("Content-Length: 100000\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::string(1000, 'A'));
}

// A directory that does not exist makes Start fail with a message naming the update directory.
TEST_F(AppUpdateServiceTest, AMissingDirectoryIsAStartError) {
  ServerSettings s = Settings();
  s.appupdates_dir = dir_.File("missing");
  Server server(s);
  std::string error;
  EXPECT_FALSE(server.Start(&error));
  EXPECT_NE(error.find("update directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace zorvi::testserver
