/*
 * Tests answer parsing over a table of answers, and tests the posting loop against a local HTTP
 * server. The server cases cover a single post with its parsed answer, move-start, a retry after a
 * silent reply, four failed connects to a closed port, and no post without a configuration. The
 * fixture resets report state and the configuration cache and writes a log line, so every body has
 * log text.
 */
#include "engine/report/report_post.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine_log.h"
#include "engine/report/report_text.h"
#include "engine/run_time.h"
#include "engine/serverconfig/server_config_cache.h"
#include "testing/loopback.h"
#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

using testing::HttpAnswer;
using testing::HttpTestReply;
using testing::PathHttpServer;

// The path as the server sees it, with the leading slash that kReportPath lacks.
constexpr const char* kReport = "/plimsek/PlimsekServer/report";

struct AnswerCase {
  const char* answer;
  int32_t report_id, test_id, options_test_id;
};

TEST(ParseReportAnswerTest, Table) {
  // "status=ok\npkzid=123..." shows that the keys need not open the answer; "testid=5&pkzid=9"
  // shows that testid is only looked for after pkzid's number.
  const AnswerCase cases[] = {
      {"pkzid=123&testid=456", 123, 456, 456},
      {"pkzid=123", 123, -1, 123},
      {"status=ok\npkzid=123\ntestid=456\n", 123, 456, 456},
      {"nothing here", -1, -1, 0},
      {"pkzid=0&testid=0", -1, -1, 0},
      {"testid=77", -1, 77, 77},
      {"pkzid=x&testid=5", -1, 5, 5},
      {"testid=5&pkzid=9", 9, -1, 9},
      {"pkzid=99999999999&testid=3", -1, 3, 3},
      {"", -1, -1, 0},
  };
  for (const AnswerCase& c : cases) {
    // A fresh log for each case, so the log check below finds this case's answer.
    LogInit(1 << 16);
    // Seeded with 5 and 42 to show that every output is overwritten, even when nothing is found.
    int32_t report_id = 5, test_id = 5;
    ReportOptions options;
    options.test_id = 42;
    EXPECT_EQ(ParseReportAnswer(c.answer, &report_id, &test_id, &options), 1);
    EXPECT_EQ(report_id, c.report_id) << c.answer;
    EXPECT_EQ(test_id, c.test_id) << c.answer;
    EXPECT_EQ(options.test_id, c.options_test_id) << c.answer;
    EXPECT_NE(testing::EngineLogText().find(c.answer), std::string::npos) << c.answer;
  }
  // With every output null it still returns 1 and still records the process-wide last test id.
  EXPECT_EQ(ParseReportAnswer("pkzid=1&testid=2", nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(GetLastReportTestId(), 2);
}

class PostReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FreshReportState();
    ClearServerConfigCache();
    LogWrite("engine log text\n");
  }
  void TearDown() override { ClearServerConfigCache(); }

  static bool Logged(const std::string& s) {
    return testing::EngineLogText().find(s) != std::string::npos;
  }
  static size_t Count(const std::string& s) {
    const std::string log = testing::EngineLogText();
    size_t n = 0;
    for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
    return n;
  }

  // A null stream is the measuring call and gets the 24-byte length; otherwise the same 24 bytes
  // are written.
  HttpContentCallback content_ = [](platform::Stream* stream, void*) {
    static const std::string body = "plugin=dhcp&dhcp.offer=y";
    if (stream == nullptr) return static_cast<int>(body.size());
    return stream->Write(body.data(), body.size(), 10000);
  };
};

TEST_F(PostReportTest, PostsOnceAndReadsTheAnswer) {
  PathHttpServer server;
  server.AnswerServerConfig();
  server.Answer(kReport, HttpAnswer("200 OK", "pkzid=321&testid=654"));
  ServerConfigPtr config = MakeServerConfig(server.host_text().c_str());
  ReportOptions options;
  int32_t report_id = 0, group_id = 0;
  // Taken before the post; with move_start 0 it must not move.
  const size_t report_start = GlobalEngineLog().report_start();
  EXPECT_EQ(PostReport(config.get(), "DHCP", content_, ReportAnswerCallback(&report_id, &group_id),
                       nullptr, &options, 0),
            200);
  EXPECT_EQ(report_id, 321);
  EXPECT_EQ(group_id, 654);
  EXPECT_EQ(options.test_id, 654);
  const auto posts = server.RequestsFor(kReport);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].substr(posts[0].size() - 24), "plugin=dhcp&dhcp.offer=y");
  EXPECT_TRUE(Logged("\nPosting DHCP Test results to 127.0.0.1, port " +
                     std::to_string(server.port()) + "\n"));
  // The first attempt succeeded: 4 - 1 = 3.
  EXPECT_TRUE(Logged("ms (3 tries remaining)\n"));
  EXPECT_TRUE(Logged("Report sent after "));
  EXPECT_EQ(GlobalEngineLog().report_start(), report_start) << "move-start was not asked for";
  EXPECT_EQ(GetStoredRunTime(), GetRunTimeSeconds());
}

TEST_F(PostReportTest, MoveStartStartsTheNextReportsLogText) {
  PathHttpServer server;
  server.AnswerServerConfig();
  server.Answer(kReport, HttpAnswer("200 OK", "pkzid=1"));
  ServerConfigPtr config = MakeServerConfig(server.host_text().c_str());
  EXPECT_EQ(PostReportDefault(config.get(), "Route", content_, nullptr, nullptr, nullptr), 200);
  // With move_start 1, the next report's text starts at the log's current end.
  EXPECT_EQ(GlobalEngineLog().report_start(), GlobalEngineLog().used());
}

TEST_F(PostReportTest, NoAnswerIsTriedAgain) {
  PathHttpServer server;
  server.AnswerServerConfig();
  // Registered in order: the first report request gets the silent reply and the second gets the
  // answer.
  HttpTestReply silent;  // closes without a word
  server.Answer(kReport, silent);
  server.Answer(kReport, HttpAnswer("200 OK", "pkzid=9"));
  ServerConfigPtr config = MakeServerConfig(server.host_text().c_str());
  EXPECT_EQ(PostReportDefault(config.get(), "firewall", content_, nullptr, nullptr, nullptr), 200);
  EXPECT_EQ(server.RequestsFor(kReport).size(), 2u);
  // Two attempts were made: 4 - 2 = 2.
  EXPECT_TRUE(Logged("ms (2 tries remaining)\n"));
}

TEST_F(PostReportTest, DeadPortIsTriedFourTimes) {
  uint16_t port;
  ServerConfigPtr config;
  {
    PathHttpServer server;
    server.AnswerServerConfig();
    config = MakeServerConfig(server.host_text().c_str());
    ASSERT_TRUE(GetServerConfig(config.get()));  // cached: the report goes to the dead port
    port = server.port();
  }
  // A larger log, so that all four connect-failure lines are kept.
  LogInit(1 << 20);
  EXPECT_EQ(PostReportDefault(config.get(), "VoIP", content_, nullptr, nullptr, nullptr), 0);
  // One failure line for each of the kReportAttempts attempts.
  EXPECT_EQ(Count("Connect failed [127.0.0.1:" + std::to_string(port) + "]\n"), 4u);
  EXPECT_TRUE(Logged("Failed to send report\n"));
  EXPECT_FALSE(Logged("Report sent after"));
}

TEST_F(PostReportTest, NothingIsPostedWithoutAConfiguration) {
  // The host "-" yields no usable configuration, so PostReport neither logs nor posts.
  ServerConfigPtr config = MakeServerConfig("-");
  EXPECT_EQ(PostReportDefault(config.get(), "DHCP", content_, nullptr, nullptr, nullptr), 0);
  EXPECT_FALSE(Logged("Posting"));
  EXPECT_FALSE(Logged("Failed to send report"));
  // A null configuration also returns 0 without posting.
  EXPECT_EQ(PostReportDefault(nullptr, "DHCP", content_, nullptr, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace zorvi::engine
