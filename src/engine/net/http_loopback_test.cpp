// The client over real loopback connections against small responders of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/engine_log.h"
#include "engine/net/cookie_jar.h"
#include "engine/net/http_client.h"
#include "engine/net/http_exchange.h"
#include "testing/http/http_test_support.h"
#include "testing/loopback.h"

namespace zorvi::engine {
namespace {

using testing::EngineLogText;
using testing::HttpAnswer;
using testing::HttpTestReply;
using testing::HttpTestServer;
using testing::Reply;

// The same fixed request text as in the in-memory tests; here it is checked against what a real
// server received.
constexpr const char* kFixed =
    " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 "
    "(Varnaquil)\r\n";

class HttpLoopbackTest : public ::testing::Test {
 protected:
  // started_ is reset here and again inside case loops, so ElapsedMs measures only the call under
  // test.
  void SetUp() override {
    ASSERT_EQ(LogInit(1 << 20), 0);
    testing::UseNoProxy();
    GlobalCookieJar().Clear();
    started_ = std::chrono::steady_clock::now();
  }

  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started_)
        .count();
  }
  static bool Logged(const std::string& s) { return EngineLogText().find(s) != std::string::npos; }

  // Appends every delivery, so streamed pieces concatenate.
  HttpBodyCallback Collect() {
    return [this](const char* d, int n, void*, HttpResponse*) {
      body_.append(d, static_cast<size_t>(n));
      return 0;
    };
  }

  std::chrono::steady_clock::time_point started_;
  std::string body_;
};

TEST_F(HttpLoopbackTest, GetWholeBodyFromAHostText) {
  HttpTestServer server(
      [](const std::string&) { return Reply(HttpAnswer("200 OK", "version=1")); });
  const std::string host = server.host_text();
  EXPECT_EQ(HttpGet(host.c_str(), "plimsek/PlimsekServer/pkz", Collect(), nullptr), 200);
  EXPECT_EQ(body_, "version=1");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0],
            std::string("GET /plimsek/PlimsekServer/pkz") + kFixed + "Host: 127.0.0.1\r\n\r\n");
}

TEST_F(HttpLoopbackTest, GetWithStreamingAndResponseCopy) {
  HttpTestReply reply;
  reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n", "part1",
                  "part2"};
  // With 20 ms pauses and no Content-Length, the body is read until the server closes;
  // body_received is 10, the two 5-byte parts.
  reply.pause_ms = 20;
  HttpTestServer server([&](const std::string&) { return reply; });
  HttpResponse copy;
  EXPECT_EQ(HttpGetWith(server.host_text().c_str(), "/f", Collect(), nullptr, false, &copy), 200);
  EXPECT_EQ(body_, "part1part2");  // no length: read until the server closed
  EXPECT_EQ(copy.status, 200);
  // octet is expected to be 1 for the application/octet-stream type.
  EXPECT_EQ(copy.octet, 1);
  EXPECT_EQ(copy.body_received, 10);
  EXPECT_GE(copy.connect_time, 0);
  EXPECT_EQ(copy.host, "127.0.0.1");
}

TEST_F(HttpLoopbackTest, DeadPortIsStatusZeroWithTheSocketLayersLine) {
  uint16_t port;
  {
    zorvi::testing::LoopbackListener gone;
    port = gone.port();
  }
  EXPECT_EQ(HttpGetPort("127.0.0.1", port, "/", Collect(), nullptr), 0);
  EXPECT_TRUE(Logged("Connect failed [127.0.0.1:" + std::to_string(port) + "]\n"));
  // Status 0 makes LogHttpResult add the no-response note to the message.
  LogHttpResult("Failed to get server config.", 0);
  EXPECT_TRUE(
      Logged("Failed to get server config. Result Code: 0. ** No response from server **\n"));
}

struct MisbehaviourCase {
  const char* name;
  HttpTestReply reply;
  int status;
  const char* body;
};

TEST_F(HttpLoopbackTest, MisbehavingServersEndWithinTheLimits) {
  HttpTestReply never;
  never.hold_open = true;
  HttpTestReply slow_headers;
  slow_headers.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc"};
  slow_headers.hold_open = true;
  HttpTestReply closes_early = Reply("HTTP/1.1 200 OK\r\nContent-Len");
  HttpTestReply garbage = Reply(std::string("\x00\x01\xff garbage\n\n\x7f", 14));
  HttpTestReply not_found = Reply(HttpAnswer("404 Not Found", "nope"));
  // Whole-body mode delivers no partial body, so a cut body, garbage and a 404 all leave body_
  // empty. A status line that arrived before the close is still returned, as with the 200 for cut
  // headers.
  const MisbehaviourCase cases[] = {
      {"never answers", never, 0, ""},
      {"stops in the middle of the body", slow_headers, 200, ""},
      {"closes in the middle of the headers", closes_early, 200, ""},
      {"answers garbage", garbage, 0, ""},
      {"404 in whole-body mode", not_found, 404, ""},
  };
  // Connect 2000, idle 300, POST answer 300 and send 2000 ms, so every case must end well under
  // 2000 ms.
  ScopedHttpLimits short_limits({2000, 300, 300, 2000});
  for (const MisbehaviourCase& c : cases) {
    body_.clear();
    HttpTestServer server([&](const std::string&) { return c.reply; });
    started_ = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpGet(server.host_text().c_str(), "/", Collect(), nullptr), c.status) << c.name;
    EXPECT_EQ(body_, c.body) << c.name;
    EXPECT_LT(ElapsedMs(), 2000) << c.name;
  }
}

TEST_F(HttpLoopbackTest, GetTimeOutEndsATrickle) {
  HttpTestReply trickle;
  // One header piece, then 40 one-byte pieces 50 ms apart. The 1000 ms idle limit never fires, so
  // only the given 300 ms overall limit ends the read, partway through the pieces.
  trickle.pieces.push_back("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  for (int i = 0; i < 40; ++i) trickle.pieces.push_back("x");
  trickle.pause_ms = 50;
  HttpTestServer server([&](const std::string&) { return trickle; });
  ScopedHttpLimits limits({2000, 1000, 1000, 2000});
  HttpResponse copy;
  EXPECT_EQ(HttpGetEx("127.0.0.1", server.port(), "/", Collect(), nullptr, false, &copy, 300), 200);
  EXPECT_GE(ElapsedMs(), 290);
  EXPECT_LT(ElapsedMs(), 1000) << "the 300 ms overall limit, not the idle one";
  EXPECT_GT(copy.body_received, 0);
  EXPECT_LT(copy.body_received, 40);
}

TEST_F(HttpLoopbackTest, PostToAHostTextCarriesTheContent) {
  HttpTestServer server([](const std::string&) { return Reply(HttpAnswer("200 OK", "pkzid=7")); });
  HttpContentCallback content = [](platform::Stream* s, void*) {
    return s == nullptr ? 9 : s->Write("plugin=x&", 9, 10000);
  };
  EXPECT_EQ(HttpPost(server.host_text().c_str(), "plimsek/PlimsekServer/report", content, Collect(),
                     nullptr, nullptr),
            200);
  EXPECT_EQ(body_, "pkzid=7");
  // The server may record the request after the client has its answer, so the test waits for it.
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.requests()[0],
            std::string("POST /plimsek/PlimsekServer/report") + kFixed +
                "Host: 127.0.0.1\r\nContent-type: text/plain\r\nContent-Length: 9\r\n\r\n"
                "plugin=x&");
}

TEST_F(HttpLoopbackTest, PostWithoutAnswerEndsAtThePostLimit) {
  HttpTestReply never;
  never.hold_open = true;
  HttpTestServer server([&](const std::string&) { return never; });
  // The idle limit is 5000 ms, but a POST answer is bounded only by the 300 ms post limit, so the
  // call ends near 300 ms with status 0.
  ScopedHttpLimits limits({2000, 5000, 300, 2000});
  HttpContentCallback content = [](platform::Stream* s, void*) {
    return s == nullptr ? 2 : s->Write("ab", 2, 10000);
  };
  EXPECT_EQ(HttpPostEx("127.0.0.1", server.port(), "/r", content, nullptr, nullptr, nullptr), 0);
  EXPECT_GE(ElapsedMs(), 290);
  EXPECT_LT(ElapsedMs(), 2000);
}

TEST_F(HttpLoopbackTest, HttpConnectGoesStraightToTheServerWithoutAProxy) {
  zorvi::testing::LoopbackListener listener;
  HttpResponse state;
  HttpResponseInit(&state, "127.0.0.1", false, 0);
  // Preset to -5, so the check proves that HttpConnect wrote a connect time.
  int time_ms = -5;
  EngineSocketPtr s = HttpConnect("127.0.0.1", listener.port(), &state, &time_ms, 65536, 65536);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(time_ms, 1);
  EXPECT_GE(state.connect_time, 0);
  // An accepted socket shows that the connection went straight to the listener, not through a
  // proxy.
  EXPECT_TRUE(listener.Accept().valid());
}

}  // namespace
}  // namespace zorvi::engine
