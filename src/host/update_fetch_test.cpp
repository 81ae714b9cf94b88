// The updater's two requests against loopback servers that misbehave on purpose, and against
// plimsek-server's update paths.
#include "host/update_fetch.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>

#include "testing/http/http_test_support.h"
#include "testing/temp_dir.h"
#include "testing/testserver/test_client.h"

namespace zorvi::host {
namespace {

using engine::testing::HttpAnswer;
using engine::testing::HttpTestReply;
using engine::testing::PathHttpServer;

// Hashes with OpenSSL SHA-256 and writes each digest byte high nibble first as lower-case hex, 64
// digits in all, the same form ParseVersionFile stores, so it compares directly with
// DownloadOutcome::sha256 and ServerVersion::sha256.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static const char* d = "0123456789abcdef";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  return hex;
}

UpdateServerAddress Loopback(uint16_t port) {
  return {"127.0.0.1", port};
}

// 200000 bytes, so the cut at 150000, the cut at 70000 and the 100000-byte limit all fall inside
// the file.
const std::string kApp(200000, 'z');

class DownloadTest : public ::testing::Test {
 protected:
  // The /app answer is set again on each call to the same server, so one fixture can run many
  // answers in a row; the download always lands in the fixture's temporary directory.
  DownloadOutcome Download(const std::string& answer, const ServerVersion& expected = {},
                           uint64_t max_bytes = kDefaultMaxApplicationBytes) {
    server_.AnswerAlways("/app", answer);
    return DownloadApplication(engine::SocketConnector(), Loopback(server_.port()), "/app",
                               dir_.path(), expected, max_bytes);
  }
  // Saved reads the final "appupdate"; NoPart checks that "appupdate.part" is gone, which must
  // hold after a success as well as after a failure.
  std::string Saved() const { return zorvi::testing::ReadFileBytes(dir_.File("appupdate")); }
  bool NoPart() const { return !zorvi::testing::FileExists(dir_.File("appupdate.part")); }

  PathHttpServer server_;
  zorvi::testing::TempDir dir_;
};

TEST_F(DownloadTest, AWholeAnswerIsSaved) {
  const DownloadOutcome o = Download(HttpAnswer("200 OK", kApp));
  EXPECT_EQ(o.result, DownloadResult::kSaved);
  EXPECT_EQ(o.received, 200000);
  EXPECT_EQ(o.sha256, Sha256Hex(kApp));
  EXPECT_EQ(Saved(), kApp);
  EXPECT_TRUE(NoPart());
}

TEST_F(DownloadTest, MatchingChecksumIsSaved) {
  ServerVersion v;
  v.has_sha256 = true;
  v.sha256 = Sha256Hex(kApp);
  EXPECT_EQ(Download(HttpAnswer("200 OK", kApp), v).result, DownloadResult::kSaved);
  EXPECT_EQ(Saved(), kApp);
}

// Every failure leaves no "appupdate" from this attempt and no temporary file, and an earlier
// complete download stays as it was.
TEST_F(DownloadTest, FailuresLeaveNothing) {
  ServerVersion wrong_sum;
  wrong_sum.has_sha256 = true;
  wrong_sum.sha256 = Sha256Hex("something else");
  ServerVersion unreadable_sum;
  unreadable_sum.has_sha256 = true;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
  // Each case pairs a raw answer with an expected checksum and size limit. "cut" declares 200000
  // bytes but sends 150000; "cut_in_the_head" ends inside the header, so no length is read;
  // "claims_too_much" declares 2000000000 bytes and sends three, so kTooLarge can only come from
  // the declared length; "unreadable_sum" has has_sha256 set and an empty sha256.
  struct Case {
    const char* name;
    std::string answer;
    ServerVersion expected;
    uint64_t max_bytes;
    DownloadResult result;
  } cases[] = {
      {"cut",
       head + kApp.substr(0, 150000),
       {},
       kDefaultMaxApplicationBytes,
       DownloadResult::kIncomplete},
      {"cut_in_the_head",
       "HTTP/1.1 200 OK\r\nContent-Le",
       {},
       kDefaultMaxApplicationBytes,
       DownloadResult::kNoLength},
      {"no_length",
       "HTTP/1.1 200 OK\r\n\r\n" + kApp,
       {},
       kDefaultMaxApplicationBytes,
       DownloadResult::kNoLength},
      {"not_found",
       HttpAnswer("404 Not Found", "no"),
       {},
       kDefaultMaxApplicationBytes,
       DownloadResult::kHttpStatus},
      {"too_large", HttpAnswer("200 OK", kApp), {}, 100000, DownloadResult::kTooLarge},
      {"claims_too_much",
       "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\nabc",
       {},
       kDefaultMaxApplicationBytes,
       DownloadResult::kTooLarge},
      {"wrong_checksum", HttpAnswer("200 OK", kApp), wrong_sum, kDefaultMaxApplicationBytes,
       DownloadResult::kChecksum},
      {"unreadable_checksum", HttpAnswer("200 OK", kApp), unreadable_sum,
       kDefaultMaxApplicationBytes, DownloadResult::kChecksum},
  };
  // Writes a complete earlier download first, so each failing case shows that the existing
  // "appupdate" is neither replaced nor deleted.
  ASSERT_TRUE(zorvi::testing::WriteFileBytes(dir_.File("appupdate"), "earlier"));
  for (const Case& c : cases) {
    const DownloadOutcome o = Download(c.answer, c.expected, c.max_bytes);
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(Saved(), "earlier") << c.name;
    EXPECT_TRUE(NoPart()) << c.name;
  }
}

// The connector returns null for every connection, so no response exists; this reads as
// kHttpStatus with status 0, and even then no part file may remain.
TEST_F(DownloadTest, NoAnswerAtAll) {
  const uint16_t port = server_.port();
  const DownloadOutcome o =
      DownloadApplication([](const std::string&, int, engine::HttpResponse*) { return nullptr; },
                          Loopback(port), "/app", dir_.path(), {}, kDefaultMaxApplicationBytes);
  EXPECT_EQ(o.result, DownloadResult::kHttpStatus);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(NoPart());
}

// The target directory does not exist, so the part file cannot be created; the empty request log
// shows that this is found out before anything is sent to the server.
TEST_F(DownloadTest, ADirectoryThatCannotBeWrittenAsksNothing) {
  const DownloadOutcome o =
      DownloadApplication(engine::SocketConnector(), Loopback(server_.port()), "/app",
                          dir_.File("missing"), {}, kDefaultMaxApplicationBytes);
  EXPECT_EQ(o.result, DownloadResult::kCannotCreate);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(VersionFileFetchTest, ReadWithinItsBound) {
  PathHttpServer server;
  server.AnswerAlways("/v", HttpAnswer("200 OK", "majorversion=5\nminorversion=50\n"));
  VersionFileAnswer a = FetchVersionFile(engine::SocketConnector(), Loopback(server.port()), "/v");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.too_large);
  EXPECT_EQ(a.body, "majorversion=5\nminorversion=50\n");

  server.AnswerAlways("/v", HttpAnswer("404 Not Found", "majorversion=9\n"));
  a = FetchVersionFile(engine::SocketConnector(), Loopback(server.port()), "/v");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "") << "an error page is no version file";

  // Huge: declared beyond the bound, not read at all.
  server.AnswerAlways("/v", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nmajorversion=1");
  a = FetchVersionFile(engine::SocketConnector(), Loopback(server.port()), "/v");
  EXPECT_TRUE(a.too_large);
  EXPECT_EQ(a.body, "");
}

// A server that never stops sending (no length): the reading stops at the bound, long before
// the server would have finished.
TEST(VersionFileFetchTest, EndlessAnswer) {
  engine::testing::HttpTestServer server([](const std::string&) {
    HttpTestReply reply;
    reply.pieces.push_back("HTTP/1.1 200 OK\r\n\r\n");
    // Two thousand pieces of 8192 bytes, about 16 MB, each followed by a 10 ms pause.
    for (int i = 0; i < 2000; ++i) reply.pieces.push_back(std::string(8192, 'x'));
    reply.pause_ms = 10;  // 20 s for the whole answer
    return reply;
  });
  const auto start = std::chrono::steady_clock::now();
  VersionFileAnswer a = FetchVersionFile(engine::SocketConnector(), Loopback(server.port()), "/v");
  EXPECT_TRUE(a.too_large);
  EXPECT_EQ(a.body, "");
  // Finishing well under the time the paced answer needs shows that the fetch stopped at its bound
  // instead of reading to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// plimsek-server's update paths, whole and cut.
class PlimsekDownloadTest : public ::testing::Test {
 protected:
  // Builds updates/zorvi/linux/application holding kApp, which the server offers under
  // /appupdates/, and an empty "agent" directory as the download target; mkdir creates one level
  // at a time, so each parent is made first.
  void SetUp() override {
    const std::string d = dir_.File("updates/zorvi/linux");
    ASSERT_EQ(mkdir(dir_.File("updates").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.File("updates/zorvi").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(d + "/application", kApp));
    ASSERT_EQ(mkdir(dir_.File("agent").c_str(), 0755), 0);
  }
  // Port 0 lets the server choose a free port, which is read back through port(). A cut_after of 0
  // serves the file whole; 70000 stops the answer after 70000 bytes.
  testserver::ServerSettings Settings(uint64_t cut_after) {
    testserver::ServerSettings s;
    s.port = 0;
    s.quiet = true;
    s.appupdates_dir = dir_.File("updates");
    s.appupdates_cut_after = cut_after;
    return s;
  }
  zorvi::testing::TempDir dir_;
};

TEST_F(PlimsekDownloadTest, WholeAndCut) {
  {
    // The first server lives in its own scope, so it is stopped before the second one starts.
    testserver::testing::RunningServer server(Settings(0));
    const DownloadOutcome o = DownloadApplication(
        engine::SocketConnector(), Loopback(server.port()), "/appupdates/zorvi/linux/application",
        dir_.File("agent"), {}, kDefaultMaxApplicationBytes);
    EXPECT_EQ(o.result, DownloadResult::kSaved);
    EXPECT_EQ(zorvi::testing::ReadFileBytes(dir_.File("agent/appupdate")), kApp);
  }
  // The first download is removed so the cut attempt can be shown to leave no "appupdate" at all,
  // not merely an unchanged one.
  ASSERT_EQ(unlink(dir_.File("agent/appupdate").c_str()), 0);
  testserver::testing::RunningServer server(Settings(70000));
  const DownloadOutcome o = DownloadApplication(
      engine::SocketConnector(), Loopback(server.port()), "/appupdates/zorvi/linux/application",
      dir_.File("agent"), {}, kDefaultMaxApplicationBytes);
  // The header still declares all 200000 bytes while only 70000 arrive; both counts are reported,
  // and neither the file nor the part file remains.
  EXPECT_EQ(o.result, DownloadResult::kIncomplete);
  EXPECT_EQ(o.received, 70000);
  EXPECT_EQ(o.declared, 200000);
  EXPECT_FALSE(zorvi::testing::FileExists(dir_.File("agent/appupdate")));
  EXPECT_FALSE(zorvi::testing::FileExists(dir_.File("agent/appupdate.part")));
}

// Without a colon the whole text is the host and the port defaults to 80; "host:port" is split at
// the colon.
TEST(UpdateHostTest, Parse) {
  EXPECT_EQ(ParseUpdateHost("updates.example").host, "updates.example");
  EXPECT_EQ(ParseUpdateHost("updates.example").port, 80);
  EXPECT_EQ(ParseUpdateHost("127.0.0.1:8080").host, "127.0.0.1");
  EXPECT_EQ(ParseUpdateHost("127.0.0.1:8080").port, 8080);
}

}  // namespace
}  // namespace zorvi::host
