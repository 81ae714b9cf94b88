// The updater's thread on a fake clock: its checks, its retries, when it downloads.
#include "host/app_updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/thread_annotations.h"
#include "platform/clock.h"
#include "testing/fake_clock.h"
#include "testing/http/http_test_support.h"
#include "testing/temp_dir.h"

namespace zorvi::host {
namespace {

using engine::testing::HttpAnswer;
using engine::testing::PathHttpServer;

constexpr const char* kVersionPath = "/appupdates/zorvi/linux/version.txt";
constexpr const char* kApplicationPath = "/appupdates/zorvi/linux/application";
constexpr uint32_t kMinute = 60000;

// Real sockets on loopback, with the fake time of every connection and a switch that makes a
// connection fail as if no server answered.
class RecordingConnector {
 public:
  engine::HttpConnector Connector() {
    return [this](const std::string& host, int port,
                  engine::HttpResponse* response) -> std::unique_ptr<platform::Stream> {
      bool refuse;
      {
        MutexLock lock(&mutex_);
        times_.push_back(platform::TimeGetTime());
        refuse = refuse_ ? refuse_(times_.size() - 1) : false;
      }
      if (refuse) return nullptr;
      return sockets_(host, port, response);
    };
  }
  void RefuseWhen(std::function<bool(size_t index)> refuse) {
    MutexLock lock(&mutex_);
    refuse_ = std::move(refuse);
  }
  std::vector<uint32_t> times() const {
    MutexLock lock(&mutex_);
    return times_;
  }
  size_t count() const {
    MutexLock lock(&mutex_);
    return times_.size();
  }

 private:
  engine::HttpConnector sockets_ = engine::SocketConnector();
  mutable Mutex mutex_;
  std::vector<uint32_t> times_ GUARDED_BY(mutex_);
  std::function<bool(size_t)> refuse_ GUARDED_BY(mutex_);
};

// Waits (in real time) until done() holds; false after 20 s.
bool Await(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class AppUpdaterTest : public ::testing::Test {
 protected:
  AppUpdaterSettings Settings(bool auto_update = false) {
    AppUpdaterSettings s;
    s.directory = dir_.path();
    s.host = "127.0.0.1:" + std::to_string(server_.port());
    s.program_path = "/usr/bin/zorvi";
    s.current_major = 5;
    s.current_minor = 46;
    s.auto_update = auto_update;
    s.interval_minutes = 10;
    s.echo_log = false;
    s.stop_check_ms = kTickMs;
    return s;
  }
  void Offer(const std::string& version_file, const std::string& application = "new build") {
    server_.AnswerAlways(kVersionPath, HttpAnswer("200 OK", version_file));
    server_.AnswerAlways(kApplicationPath, HttpAnswer("200 OK", application));
  }
  size_t Requests(const char* path) const { return server_.RequestsFor(path).size(); }

  testing::ScopedFakeClock clock_;
  testing::TempDir dir_;
  PathHttpServer server_;
  RecordingConnector connector_;
};

// No answer: the next checks come 1, 2 and 3 minutes later, then after the full interval; an
// answer resets the count.
TEST_F(AppUpdaterTest, RetryPatternAfterFailures) {
  Offer("majorversion=5\nminorversion=46\n");
  // Checks 0-3 get no answer, 4 does, 5 and 6 get none again.
  connector_.RefuseWhen([](size_t i) { return i != 4; });
  AppUpdater updater(Settings(), connector_.Connector());
  ASSERT_TRUE(updater.Start());
  ASSERT_TRUE(Await([&] { return connector_.count() >= 8; }));
  updater.Stop();
  const std::vector<uint32_t> t = connector_.times();
  const std::vector<uint32_t> expected_gaps = {1 * kMinute,  2 * kMinute, 3 * kMinute, 10 * kMinute,
                                               10 * kMinute, 1 * kMinute, 2 * kMinute};
  for (size_t i = 0; i < expected_gaps.size(); ++i) {
    EXPECT_EQ(t[i + 1] - t[i], expected_gaps[i]) << "after check " << i;
  }
  EXPECT_EQ(Requests(kApplicationPath), 0u);
}

// With the agent's settings (no automatic update) nothing is fetched until the page accepts;
// then the download comes within 5 seconds.
TEST_F(AppUpdaterTest, DownloadsOnlyWhenAskedAndWithinFiveSeconds) {
  Offer("appname=zorvi\nmajorversion=5\nminorversion=50\nrevision=c\n");
  AppUpdater updater(Settings(), connector_.Connector());
  int major = 0, minor = 0;
  char revision = 0;
  EXPECT_EQ(updater.RequestAppUpdate(), -1) << "no version known yet";
  EXPECT_EQ(updater.GetAppUpdateVersion(&major, &minor, &revision), -1);
  ASSERT_TRUE(updater.Start());
  // Three checks: half an hour of the updater's time without a download.
  ASSERT_TRUE(Await([&] { return updater.checks() >= 3; }));
  EXPECT_EQ(Requests(kApplicationPath), 0u);
  ASSERT_EQ(updater.GetAppUpdateVersion(&major, &minor, &revision), 0);
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 50);
  EXPECT_EQ(revision, 'c');

  // The updater's clock runs on while this thread asks: the request lies between the two
  // readings, so the bound below allows for the time between them.
  const uint32_t asked = platform::TimeGetTime();
  ASSERT_EQ(updater.RequestAppUpdate(), 0);
  const uint32_t asked_by = platform::TimeGetTime();
  ASSERT_TRUE(Await([&] { return updater.downloads() == 1; }));
  updater.Stop();
  const std::vector<std::string> requests = server_.requests();
  const std::vector<uint32_t> times = connector_.times();
  ASSERT_EQ(requests.size(), times.size());
  size_t download = 0;
  while (PathHttpServer::PathOf(requests[download]) != kApplicationPath) ++download;
  EXPECT_LE(times[download] - asked, 5000u + 250u + (asked_by - asked));
  EXPECT_EQ(Requests(kApplicationPath), 1u) << "asked once, fetched once";
  EXPECT_EQ(testing::ReadFileBytes(dir_.File("appupdate")), "new build");
  // The server's version stays known, and the current version is now the same.
  ASSERT_EQ(updater.GetAppUpdateVersion(&major, &minor, &revision), 0);
  EXPECT_EQ(major * 100 + minor, 550);
  EXPECT_EQ(updater.current_major(), 5);
  EXPECT_EQ(updater.current_minor(), 50);
}

// Automatic updates: only a version newer than 5.46 is fetched (the revision takes no part),
// and only once.
TEST_F(AppUpdaterTest, AutomaticUpdateOfNewerVersionsOnly) {
  struct Case {
    const char* file;
    size_t downloads;
  } cases[] = {
      {"majorversion=5\nminorversion=47\n", 1},
      {"majorversion=6\nminorversion=0\n", 1},
      {"majorversion=5\nminorversion=46\nrevision=b\n", 0},
      {"majorversion=5\nminorversion=45\n", 0},
      {"majorversion=4\nminorversion=99\n", 0},
      {"appname=other\nmajorversion=9\nminorversion=0\n", 0},
  };
  for (const Case& c : cases) {
    PathHttpServer server;
    server.AnswerAlways(kVersionPath, HttpAnswer("200 OK", c.file));
    server.AnswerAlways(kApplicationPath, HttpAnswer("200 OK", "build"));
    AppUpdaterSettings s = Settings(true);
    s.host = "127.0.0.1:" + std::to_string(server.port());
    AppUpdater updater(s, connector_.Connector());
    ASSERT_TRUE(updater.Start());
    ASSERT_TRUE(Await([&] { return updater.checks() >= 3; }));
    updater.Stop();
    EXPECT_EQ(server.RequestsFor(kApplicationPath).size(), c.downloads) << c.file;
  }
}

// A file for another application reads as 0.0, which is never newer; a download the page asks
// for still takes place.
TEST_F(AppUpdaterTest, AnotherApplicationsFile) {
  Offer("appname=other\nmajorversion=9\nminorversion=0\n");
  AppUpdater updater(Settings(true), connector_.Connector());
  ASSERT_TRUE(updater.Start());
  ASSERT_TRUE(Await([&] { return updater.checks() >= 1; }));
  int major = -1, minor = -1;
  char revision = 1;
  ASSERT_EQ(updater.GetAppUpdateVersion(&major, &minor, &revision), 0);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(revision, 0);
  ASSERT_EQ(updater.RequestAppUpdate(), 0);
  ASSERT_TRUE(Await([&] { return updater.downloads() == 1; }));
  updater.Stop();
}

// A refused download (wrong checksum here) is logged and not fetched again before the next
// check, even with automatic updates.
TEST_F(AppUpdaterTest, WrongChecksumIsDiscardedAndLogged) {
  Offer("majorversion=5\nminorversion=47\nsha256=" + std::string(64, '0') + "\n", "build");
  AppUpdater updater(Settings(true), connector_.Connector());
  ASSERT_TRUE(updater.Start());
  ASSERT_TRUE(Await([&] { return updater.checks() >= 3; }));
  updater.Stop();
  EXPECT_EQ(updater.downloads(), 0);
  EXPECT_FALSE(testing::FileExists(dir_.File("appupdate")));
  EXPECT_FALSE(testing::FileExists(dir_.File("appupdate.part")));
  // The fake clock lets checks follow one another at once, so a loaded machine sees more than
  // three before the stop: the bound is one download per check.
  EXPECT_LE(Requests(kApplicationPath), static_cast<size_t>(updater.checks()))
      << "once per check at most";
  EXPECT_GE(Requests(kApplicationPath), 1u);
  const std::string log = testing::ReadFileBytes(dir_.File("AppUpdaterLog.txt"));
  EXPECT_NE(log.find("App update discarded: its SHA-256 is not the one the version file names"),
            std::string::npos)
      << log;
}

// Any page may accept an offer, as often as it likes: one version file's application is fetched
// once on request, whether it was saved or discarded, and only a new version file brings
// another download.
TEST_F(AppUpdaterTest, PageRequestsFetchEachVersionAtMostOnce) {
  Offer("majorversion=5\nminorversion=50\nsha256=" + std::string(64, '0') + "\n", "build");
  AppUpdater updater(Settings(), connector_.Connector());
  ASSERT_TRUE(updater.Start());
  ASSERT_TRUE(Await([&] { return updater.checks() >= 1; }));
  // Each request is taken within 5 s of the updater's time, long before its next check.
  auto ask_and_wait_a_check = [&] {
    ASSERT_EQ(updater.RequestAppUpdate(), 0);
    const int checks = updater.checks();
    ASSERT_TRUE(Await([&] { return updater.checks() > checks; }));
  };
  for (int i = 0; i < 3; ++i) ask_and_wait_a_check();
  EXPECT_EQ(Requests(kApplicationPath), 1u) << "a discarded download is not fetched again";
  EXPECT_EQ(updater.downloads(), 0);

  Offer("majorversion=5\nminorversion=51\n", "new build");
  ASSERT_TRUE(Await([&] {
    int major = 0, minor = 0;
    char revision = 0;
    return updater.GetAppUpdateVersion(&major, &minor, &revision) == 0 && minor == 51;
  }));
  for (int i = 0; i < 3; ++i) ask_and_wait_a_check();
  updater.Stop();
  EXPECT_EQ(Requests(kApplicationPath), 2u) << "the new version once";
  EXPECT_EQ(updater.downloads(), 1);
  EXPECT_EQ(testing::ReadFileBytes(dir_.File("appupdate")), "new build");
  const std::string log = testing::ReadFileBytes(dir_.File("AppUpdaterLog.txt"));
  EXPECT_NE(log.find("Version 5.50 was fetched already; not fetched again"), std::string::npos)
      << log;
}

TEST_F(AppUpdaterTest, LogLines) {
  Offer("majorversion=5\nminorversion=50\n");
  AppUpdater updater(Settings(), connector_.Connector());
  ASSERT_TRUE(updater.Start());
  ASSERT_TRUE(Await([&] { return updater.checks() >= 1; }));
  updater.Stop();
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  EXPECT_EQ(testing::ReadFileBytes(dir_.File("AppUpdaterLog.txt"))
                .substr(0, 200)
                .find("AppUpdaterThread running\nCurrent version of app is 5.46\nChecking version "
                      "on server. " +
                      host +
                      "/appupdates/zorvi/linux/version.txt\nHttpGet returned 200. Version on "
                      "server is 5.50\n"),
            0u);
}

// 404 on the version file: the version stays unknown and the normal interval applies.
TEST_F(AppUpdaterTest, ErrorStatus) {
  AppUpdater updater(Settings(), connector_.Connector());
  ASSERT_TRUE(updater.Start());
  ASSERT_TRUE(Await([&] { return updater.checks() >= 2; }));
  updater.Stop();
  int major, minor;
  char revision;
  EXPECT_EQ(updater.GetAppUpdateVersion(&major, &minor, &revision), -1);
  const std::vector<uint32_t> t = connector_.times();
  EXPECT_EQ(t[1] - t[0], 10 * kMinute);
}

// Stop breaks off a request under way at once.
TEST(AppUpdaterStopTest, StopsPromptly) {
  engine::testing::HttpTestServer silent([](const std::string&) {
    engine::testing::HttpTestReply reply;
    reply.hold_open = true;
    return reply;
  });
  testing::TempDir dir;
  AppUpdaterSettings s;
  s.directory = dir.path();
  s.host = silent.host_text();
  s.program_path = "zorvi";
  s.echo_log = false;
  AppUpdater updater(s);
  ASSERT_TRUE(updater.Start());
  ASSERT_TRUE(silent.WaitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  updater.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace zorvi::host
