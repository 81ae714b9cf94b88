// The server trace against a scripted test server: the request, scrambled and plain answers in
// pieces, answers without "eof" (closed, or held open until the idle limit), garbage, refusals,
// termination and the report.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "engine/engine_log.h"
#include "engine/net/http_exchange.h"
#include "engine/route/route_engine.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/status_codes.h"
#include "testing/http/http_test_support.h"

namespace zorvi::engine {
namespace {

using testing::HttpTestReply;
using testing::PathHttpServer;

// The server's scrambling, written here from its description (see route_answer_test.cpp).
std::string Scramble(std::string_view text) {
  // Each input character becomes two output bytes. The low byte is the character and the high byte
  // comes from a generator with a fixed seed. The pair is XORed with bits of a running 64-bit
  // state, low byte first. The output is twice the input's length, and the same text always gives
  // the same bytes, so the scrambled answer can be compared across runs.
  std::mt19937 random(5);
  uint64_t s = 0x2F6B19C3;
  std::string out;
  for (char ch : text) {
    // v holds the plain character in its low byte and a generator byte in its high byte, before
    // any XOR.
    const uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(ch) | (random() & 0xFF) << 8);
    const uint16_t pair = static_cast<uint16_t>(v ^ static_cast<uint16_t>(s >> 11));
    out.push_back(static_cast<char>(pair & 0xFF));
    out.push_back(static_cast<char>(pair >> 8));
    // The next state is built from the plain pair v, not the scrambled one, so every pair's key
    // depends on all the plain pairs before it.
    s = (s * 0x61D0A4E5 + static_cast<uint64_t>(v) * 256 + 0x0B9C5D21) ^ (s >> 19);
  }
  return out;
}

// The path RunServerTrace must build for Run's settings. url is the config's client address
// because no target is set, dh is the test server's host, and tspec is kNoTestSpecId because the
// test spec id is 0.
constexpr const char* kTracePath =
    "/plimsek/plugin/route/applet/trace?proto=2&url=127.0.0.1&dh=127.0.0.1&pph=3&pt=100&nh=0"
    "&nhr=4&ppn=4&nt=2000&al=true&omni=false&tspec=-3";
// A whole answer: a DNS time, progress lines, one route line with two hops, and the "eof" line.
// The tests read these hops back as averages 2 and 5, with the first hop named r.example at
// 10.0.0.3.
constexpr const char* kLines =
    "dnstime=4\npercent=50\n"
    "route=127.0.0.1,127.0.0.1,10.0.0.50,0,1;10.0.0.3;2;1;3;0;0;r.example;-;-,"
    "2;127.0.0.1;5;4;6;0;5;-;-;-\n"
    "percent=100\neof\n";

// Cuts the bytes into chunks of size bytes, with a shorter last chunk. For example, 15 bytes with
// size 7 give chunks of 7, 7 and 1.
std::vector<std::string> Pieces(const std::string& bytes, size_t size) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.substr(at, size));
  return out;
}

// Each test runs a route test from a scripted local server that answers by path. handle_ holds the
// test under check.
class RouteServerTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInit(32000);
    LogStart(0, nullptr, nullptr);
    ClearServerConfigCache();
    server_.AnswerServerConfig("pkz.version=1.0\npkz.clientip=127.0.0.1\n");
  }
  // Tests that destroy the handle themselves set it to null so it is not destroyed twice.
  void TearDown() override {
    if (handle_ != nullptr) DestroyRouteTest(handle_);
  }

  // An empty report_server means no report is posted. The status is read straight after the start.
  // The terminate test instead starts with 0 and polls for progress.
  int32_t Run(const std::string& report_server = "") {
    EXPECT_EQ(CreateRouteTest(&handle_, "sid", "", report_server.c_str(), 3, 100, 0, 0, -1),
              kErrNone);
    SetRouteFromServer(handle_, server_.host_text().c_str());
    EXPECT_EQ(StartRouteTest(handle_, 1), kErrNone);
    int32_t status = 0;
    GetRouteTestStatus(handle_, &status);
    return status;
  }

  // Reads one per-hop value for every hop, in hop order, so a single EXPECT can compare a whole
  // column.
  std::vector<int32_t> Column(int (*get)(TestHandle, int32_t, int32_t*)) {
    int32_t count = 0;
    EXPECT_EQ(GetRouteHopCount(handle_, &count), kErrNone);
    std::vector<int32_t> values;
    for (int32_t i = 0; i < count; ++i) {
      int32_t v = 0;
      EXPECT_EQ(get(handle_, i, &v), kErrNone);
      values.push_back(v);
    }
    return values;
  }

  PathHttpServer server_;
  TestHandle handle_ = nullptr;
};

// The octet-stream content type has the answer read as scrambled. The 7-byte pieces split both
// lines and two-byte pairs across reads, so the reader must carry partial input from one piece to
// the next.
TEST_F(RouteServerTraceTest, ScrambledAnswerInPieces) {
  HttpTestReply reply;
  reply.pieces = Pieces(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + Scramble(kLines), 7);
  server_.Answer(kTracePath, reply);
  ASSERT_EQ(Run(), kStatusComplete);
  EXPECT_EQ(Column(GetRouteHopAvg), (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{0, 50}));
  EXPECT_EQ(Column(GetRouteHopNull), (std::vector<int32_t>{0, 0}));
  std::string name;
  EXPECT_EQ(GetRouteHopName(handle_, 0, &name), kErrNone);
  EXPECT_EQ(name, "r.example");
  char buffer[16];
  int32_t length = sizeof buffer;
  EXPECT_EQ(GetRouteHopAddress(handle_, 0, 2, buffer, &length), kErrNone);
  EXPECT_STREQ(buffer, "10.0.0.3");
  int32_t percent = 0;
  EXPECT_EQ(GetRouteTestProgress(handle_, &percent), kErrNone);
  EXPECT_EQ(percent, 100);
  // The "TraceRoute", "EndMs" and per-hop lines are the summary that FinishTrace writes through
  // TraceSummary.
  const std::string log = GlobalEngineLog().Text();
  EXPECT_NE(log.find("Start route test from server\n"), std::string::npos);
  EXPECT_NE(log.find("\nRoute test from server completed OK\n"), std::string::npos);
  EXPECT_NE(log.find("TraceRoute to 127.0.0.1 : ElapsedTime = "), std::string::npos) << log;
  EXPECT_NE(log.find("EndMs = 5\n"), std::string::npos) << log;
  EXPECT_NE(log.find("02: 127.0.0.1 max hop time:6 min hop time:4 \n"), std::string::npos) << log;
}

// A 100 KiB line, control bytes and a malformed line come before one valid route line. Only that
// route line yields a hop, and the test still completes.
TEST_F(RouteServerTraceTest, GarbageAndOverLongLinesAreSkipped) {
  const std::string body = std::string(100 * 1024, 'x') + "\n\x01\x02garbage;;,,\n" +
                           "route=127.0.0.1,-,-,0,1;10.0.0.3;2;1;3;0;0\neof\n";
  server_.Answer(kTracePath, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
  ASSERT_EQ(Run(), kStatusComplete);
  EXPECT_EQ(Column(GetRouteHopAvg), (std::vector<int32_t>{2}));
}

// An answer that stops before the server's "eof" line is a part of a trace: the test fails
// rather than report it as the route. Closed early, or held open until the idle limit.
constexpr const char* kCutLines =
    "dnstime=4\npercent=50\nroute=127.0.0.1,-,-,0,1;10.0.0.3;2;1;3;0;0\n";

// With the connection closed before "eof", the reader never reports an end. RunServerTrace then
// fails with kErrServerUnreachable and never logs "completed OK".
TEST_F(RouteServerTraceTest, AnAnswerClosedBeforeItsEndLineFails) {
  server_.Answer(kTracePath,
                 std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n") + kCutLines);
  ASSERT_EQ(Run(), kStatusFailed);
  EXPECT_EQ(GetRouteTestError(handle_), kErrServerUnreachable);
  EXPECT_NE(GlobalEngineLog().Text().find("Route test from server ended before its end line\n"),
            std::string::npos);
  EXPECT_EQ(GlobalEngineLog().Text().find("completed OK"), std::string::npos);
}

// The idle limit is cut to 300 ms for this scope, so a server that holds the connection open
// without "eof" makes the test fail. The elapsed time must be at least the limit and well under 10
// seconds.
TEST_F(RouteServerTraceTest, AnAnswerHeldOpenWithoutItsEndLineFailsAtTheIdleLimit) {
  const std::string lines = kCutLines;
  HttpLimits limits;
  limits.idle_ms = 300;
  ScopedHttpLimits short_limits(limits);
  HttpTestReply reply;
  reply.pieces = {"HTTP/1.1 200 OK\r\n\r\n" + lines};
  reply.hold_open = true;
  server_.Answer(kTracePath, reply);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(), kStatusFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(GetRouteTestError(handle_), kErrServerUnreachable);
}

// Starting with 0 lets the test poll while the answer is still held open. Seeing progress 10
// proves the stream is live before terminating. TerminableStream refuses reads once terminate is
// requested, so TerminateRouteTest has to return within 3 seconds with the status set to
// terminated.
TEST_F(RouteServerTraceTest, TerminateEndsAHeldAnswerAtOnce) {
  HttpTestReply reply;
  reply.pieces = {"HTTP/1.1 200 OK\r\n\r\npercent=10\n"};
  reply.hold_open = true;
  server_.Answer(kTracePath, reply);
  ASSERT_EQ(CreateRouteTest(&handle_, nullptr, "", "", 3, 100, 0, 0, -1), kErrNone);
  SetRouteFromServer(handle_, server_.host_text().c_str());
  ASSERT_EQ(StartRouteTest(handle_, 0), kErrNone);
  int32_t percent = 0;
  // Polls up to 1000 times at 5 ms each, so about 5 seconds, for the "percent=10" line to arrive.
  for (int i = 0; i < 1000 && percent != 10; ++i) {
    GetRouteTestProgress(handle_, &percent);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(percent, 10);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TerminateRouteTest(handle_), kErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  int32_t status = 0;
  GetRouteTestStatus(handle_, &status);
  EXPECT_EQ(status, kStatusTerminated);
}

// Two failures that give the same error. In the first, the server refuses with 403 and its status
// is logged. In the second, nothing listens on port 1, so fetching the server config fails before
// any trace request.
TEST_F(RouteServerTraceTest, RefusedAndUnreachable) {
  server_.Answer(kTracePath, testing::HttpAnswer("403 Forbidden", "no\n"));
  ASSERT_EQ(Run(), kStatusFailed);
  EXPECT_EQ(GetRouteTestError(handle_), kErrServerUnreachable);
  EXPECT_NE(GlobalEngineLog().Text().find("Server responded 403 to route test request\n"),
            std::string::npos);
  // Nulled so that TearDown does not destroy it a second time.
  DestroyRouteTest(handle_);
  handle_ = nullptr;

  ASSERT_EQ(CreateRouteTest(&handle_, nullptr, "", "", 3, 100, 0, 0, -1), kErrNone);
  SetRouteFromServer(handle_, "127.0.0.1:1");
  ASSERT_EQ(StartRouteTest(handle_, 1), kErrNone);
  int32_t status = 0;
  GetRouteTestStatus(handle_, &status);
  EXPECT_EQ(status, kStatusFailed);
  EXPECT_EQ(GetRouteTestError(handle_), kErrServerUnreachable);
  EXPECT_NE(GlobalEngineLog().Text().find("Failed to get server config\n"), std::string::npos);
}

TEST_F(RouteServerTraceTest, TheReportGoesToTheReportServer) {
  server_.Answer(kTracePath, "HTTP/1.1 200 OK\r\n\r\n" + std::string(kLines));
  server_.Answer("/plimsek/PlimsekServer/report",
                 testing::HttpAnswer("200 OK", "pkzid=77&testid=88"));
  ASSERT_EQ(Run(server_.host_text()), kStatusComplete);
  int32_t id = 0;
  EXPECT_EQ(GetRouteReportId(handle_, &id), kErrNone);
  EXPECT_EQ(id, 77);
  EXPECT_EQ(GetRouteTestId(handle_, &id), kErrNone);
  EXPECT_EQ(id, 88);
  const std::vector<std::string> posts = server_.RequestsFor("/plimsek/PlimsekServer/report");
  ASSERT_EQ(posts.size(), 1u);
  const std::string& post = posts[0];
  EXPECT_NE(post.find("\r\n\r\nplugin=route&src=act&"), std::string::npos) << post;
  EXPECT_NE(post.find("&testto=127.0.0.1&testspecid=0&sid=sid&route.ipto=127.0.0.1"
                      "&route.ipfrom=10.0.0.50&route.enteredname=127.0.0.1&route.dnstime=4"
                      "&route.hops=2&route.endms=5&route.maxms=6&route.endloss=5&route.maxloss=5"
                      "&detail.ms=2,5,&"),
            std::string::npos)
      << post;
  EXPECT_NE(GlobalEngineLog().Text().find("Sending route test report\n"), std::string::npos);
  EXPECT_NE(GlobalEngineLog().Text().find("PkzId=77\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::engine
