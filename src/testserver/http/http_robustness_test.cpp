// Misbehaving clients: each gets an error answer, and the server goes on serving others.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/thread_annotations.h"
#include "testing/loopback.h"
#include "testing/testserver/test_client.h"
#include "testserver/http/http_server.h"

namespace zorvi::testserver {
namespace {

using testing::EngineGet;
using testing::EnginePost;
using testing::Exchange;
using testing::RawResponse;
using testing::ReadResponse;
using testing::ReadUntilClosed;
using testing::RunningServer;
using testing::SendBytes;
using zorvi::testing::ConnectLoopback;
using zorvi::testing::UniqueFd;

// The 300 ms timeouts make the stalled cases end in a 408 quickly. The 64 KiB body limit is what
// the 100000000-byte declared length exceeds in the 413 case.
ServerSettings ShortLimits() {
  ServerSettings settings;
  settings.limits.header_timeout_ms = 300;
  settings.limits.body_timeout_ms = 300;
  settings.limits.idle_timeout_ms = 300;
  settings.limits.max_body = 64 * 1024;
  return settings;
}

// A fresh connection still gets the normal answer, showing that the previous client's trouble
// ended only its own connection.
void ExpectStillServing(RunningServer& server) {
  RawResponse response =
      Exchange(server.port(), EngineGet("127.0.0.1", "plimsek/PlimsekServer/rtapass"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "plimsek");
}

// Sends bytes (possibly a half-close after them), then reads one answer and expects the server
// to close the connection after it.
struct MisbehaviourCase {
  // Also names each instantiated test through the suite's name generator.
  const char* name;
  std::string bytes;
  // When true, the write side is shut after sending, so the server sees end of input; the same
  // bytes without it leave the server waiting until its timeout.
  bool half_close;
  int status;
};

class MisbehaviourTest : public ::testing::TestWithParam<MisbehaviourCase> {};

TEST_P(MisbehaviourTest, ErrorAnswerThenCloseThenNextClientServed) {
  const MisbehaviourCase& c = GetParam();
  RunningServer server(ShortLimits());
  UniqueFd fd = ConnectLoopback(server.port());
  // The server may answer before all is sent (it stops reading at its limit) and then drains
  // the rest, so the whole send still completes.
  ASSERT_TRUE(SendBytes(fd.get(), c.bytes));
  if (c.half_close) shutdown(fd.get(), SHUT_WR);
  std::string buffer;
  RawResponse response;
  // Waits up to 10000 ms, far beyond the 300 ms limits, so a 408 arrives well within it.
  ASSERT_TRUE(ReadResponse(fd.get(), &buffer, &response, 10000));
  EXPECT_EQ(response.status, c.status) << response.body;
  ASSERT_NE(response.Header("Connection"), nullptr);
  EXPECT_EQ(*response.Header("Connection"), "close");
  std::string rest;
  // The remaining read must end in a close, because each case ends the connection after its error
  // answer.
  EXPECT_TRUE(ReadUntilClosed(fd.get(), &rest, 10000));
  ExpectStillServing(server);
  // None of these requests may leave a report behind, including the report posts that were cut
  // short or refused.
  EXPECT_TRUE(server.server().store().Reports().empty());
}

// Ends after a header line but without the blank line, so each case appends its own framing
// headers and the end of the head.
const std::string kPostHead =
    "POST /plimsek/PlimsekServer/report HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-type: text/plain\r\n";

// truncated_post and stalled_post send identical bytes, 9 of 1000 declared body bytes, and differ
// only in the half-close: end of input gives 400, silence gives 408. The megabyte cases put 1 <<
// 20 = 1048576 bytes into a header or into the request line.
INSTANTIATE_TEST_SUITE_P(
    Cases, MisbehaviourTest,
    ::testing::Values(
        MisbehaviourCase{"garbage_bytes",
                         std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03garbage", 18),
                         false, 400},
        MisbehaviourCase{"one_megabyte_header",
                         "GET /plimsek/PlimsekServer/pkz HTTP/1.1\r\nX-Big: " +
                             std::string(1 << 20, 'a') + "\r\n\r\n",
                         false, 431},
        MisbehaviourCase{"one_megabyte_request_line",
                         "GET /plimsek/zorvilog?" + std::string(1 << 20, 'm') + " HTTP/1.1\r\n\r\n",
                         false, 414},
        MisbehaviourCase{"truncated_post", kPostHead + "Content-Length: 1000\r\n\r\nplugin=sp",
                         true, 400},
        MisbehaviourCase{"stalled_post", kPostHead + "Content-Length: 1000\r\n\r\nplugin=sp", false,
                         408},
        MisbehaviourCase{"stalled_head", "GET /plimsek/PlimsekServer/pk", false, 408},
        MisbehaviourCase{"head_cut_short", "GET /plimsek/PlimsekServer/pkz HTTP/1.1\r\nHo", true,
                         400},
        MisbehaviourCase{"body_over_the_limit", kPostHead + "Content-Length: 100000000\r\n\r\n",
                         false, 413},
        MisbehaviourCase{"chunked_body",
                         kPostHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                         false, 501},
        MisbehaviourCase{"post_without_length", kPostHead + "\r\nplugin=x", false, 411},
        MisbehaviourCase{"http_2_preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, 505},
        MisbehaviourCase{"malformed_target", "GET plimsek/x HTTP/1.1\r\n\r\n", false, 400},
        MisbehaviourCase{"unknown_expectation",
                         kPostHead + "Content-Length: 3\r\nExpect: magic\r\n\r\nabc", false, 417}),
    [](const auto& test) { return std::string(test.param.name); });

// A client that goes away at every point of a report's post, with a close or a reset: the
// connection ends without a stored report (nothing half-written), the server keeps serving,
// and the whole post, sent in full, is stored once.
TEST(HttpRobustness, AReportPostCutAtEveryByteStoresNothingAndServingGoesOn) {
  RunningServer server(ShortLimits());
  const std::string post =
      EnginePost("127.0.0.1", "plimsek/PlimsekServer/report", "plugin=speed&speed.bw=1000");
  // Cuts run from 0 (nothing sent) to one byte short of the whole post, so no connection in the
  // loop ever completes a request.
  for (size_t cut = 0; cut < post.size(); ++cut) {
    UniqueFd fd = ConnectLoopback(server.port());
    ASSERT_TRUE(fd.valid()) << cut;
    ASSERT_TRUE(SendBytes(fd.get(), std::string_view(post).substr(0, cut))) << cut;
    // Odd cuts end with a reset and even cuts with an ordinary close, so both endings occur across
    // the post.
    if (cut % 2 == 1) {
      // A reset rather than a close: SO_LINGER with a zero time.
      linger reset{1, 0};
      // The close below then drops unsent data and sends RST instead of FIN.
      setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    fd.Reset();
  }
  ExpectStillServing(server);
  EXPECT_TRUE(server.server().store().Reports().empty());
  // Only now, with the post sent whole, does the store hold a report, and exactly one.
  RawResponse stored = Exchange(server.port(), post);
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(server.server().store().Reports().size(), 1u);
}

TEST(HttpRobustness, SlowClientDoesNotHoldUpOthers) {
  ServerSettings settings = ShortLimits();
  // A long header timeout keeps the slow head pending, rather than answered with 408, while the
  // other clients are served.
  settings.limits.header_timeout_ms = 60000;
  RunningServer server(settings);
  UniqueFd slow = ConnectLoopback(server.port());
  ASSERT_TRUE(SendBytes(slow.get(), "GET /plimsek/Plim"));
  // Three full exchanges complete while the slow client's request line is only half sent.
  for (int i = 0; i < 3; ++i) ExpectStillServing(server);
  ASSERT_TRUE(SendBytes(slow.get(), "sekServer/rtapass HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string buffer;
  RawResponse response;
  ASSERT_TRUE(ReadResponse(slow.get(), &buffer, &response));
  EXPECT_EQ(response.body, "plimsek");
}

TEST(HttpRobustness, ExpectContinueGetsAnInterimAnswer) {
  RunningServer server;
  UniqueFd fd = ConnectLoopback(server.port());
  // The head declares 8 bytes and asks to continue; no body is sent yet.
  ASSERT_TRUE(SendBytes(fd.get(), kPostHead + "Content-Length: 8\r\nExpect: 100-continue\r\n\r\n"));
  std::string buffer;
  RawResponse interim;
  // The interim answer must arrive before any body is sent; the shared buffer keeps any bytes read
  // past it for the next ReadResponse.
  ASSERT_TRUE(ReadResponse(fd.get(), &buffer, &interim));
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(SendBytes(fd.get(), "plugin=x"));
  RawResponse final_answer;
  ASSERT_TRUE(ReadResponse(fd.get(), &buffer, &final_answer));
  EXPECT_EQ(final_answer.body, "pkzid=1&testid=1");
}

TEST(HttpRobustness, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server;
  UniqueFd fd = ConnectLoopback(server.port());
  // All three requests go out in one send, and the answers must come back in request order.
  ASSERT_TRUE(SendBytes(fd.get(), EngineGet("127.0.0.1", "plimsek/PlimsekServer/ticket/ra") +
                                      EngineGet("127.0.0.1", "plimsek/PlimsekServer/rtapass") +
                                      EngineGet("127.0.0.1", "plimsek/PlimsekServer/ticket/ra")));
  std::string buffer;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    RawResponse response;
    ASSERT_TRUE(ReadResponse(fd.get(), &buffer, &response));
    bodies.push_back(response.body);
  }
  // The two ticket answers differ in their first field, 1 then 2, which shows they were handled in
  // the order sent.
  EXPECT_EQ(bodies, (std::vector<std::string>{"1,0,n", "plimsek", "2,0,n"}));
}

TEST(HttpRobustness, UnknownMethodsAreRefusedPerPath) {
  RunningServer server;
  // BREW maps to no method bit, so the known path answers 405, and Allow lists the route's methods
  // as AllowText writes them; an unknown path answers 404.
  RawResponse brew = Exchange(server.port(), "BREW /plimsek/PlimsekServer/pkz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(brew.status, 405);
  EXPECT_EQ(*brew.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(Exchange(server.port(), "GET /nowhere HTTP/1.1\r\n\r\n").status, 404);
  ExpectStillServing(server);
}

TEST(HttpRobustness, ConnectionsBeyondTheLimitGetBusy) {
  ServerSettings settings;
  settings.limits.max_connections = 2;
  RunningServer server(settings);
  // Two kept-alive connections that have been answered are certainly counted.
  std::vector<UniqueFd> held;
  // Each connection is answered once and kept alive, so both occupy connection slots when the
  // third connects.
  for (int i = 0; i < 2; ++i) {
    held.push_back(ConnectLoopback(server.port()));
    ASSERT_TRUE(
        SendBytes(held.back().get(), EngineGet("127.0.0.1", "/plimsek/PlimsekServer/rtapass")));
    std::string buffer;
    RawResponse response;
    ASSERT_TRUE(ReadResponse(held.back().get(), &buffer, &response));
  }
  UniqueFd third = ConnectLoopback(server.port());
  std::string buffer;
  RawResponse busy;
  // The third connection sends nothing, because the 503 is written when the connection is
  // accepted.
  ASSERT_TRUE(ReadResponse(third.get(), &buffer, &busy));
  EXPECT_EQ(busy.status, 503);
  held.clear();
  // Once the held connections are gone, new clients are served again; their threads end
  // when they see the close, so the slots come back shortly.
  RawResponse later;
  // Up to 200 tries; any answer other than 200 leads to another try.
  for (int attempt = 0; attempt < 200 && later.status != 200; ++attempt) {
    later = Exchange(server.port(), EngineGet("127.0.0.1", "/plimsek/PlimsekServer/rtapass"));
  }
  EXPECT_EQ(later.status, 200);
}

TEST(HttpRobustness, StopEndsWaitingConnectionsPromptly) {
  ServerSettings settings;
  // Ten-minute timeouts ensure that only stopping the server, not a timer, can end the two waiting
  // connections.
  settings.limits.header_timeout_ms = 600000;
  settings.limits.idle_timeout_ms = 600000;
  auto server = std::make_unique<RunningServer>(settings);
  UniqueFd idle = ConnectLoopback(server->port());
  UniqueFd partial = ConnectLoopback(server->port());
  ASSERT_TRUE(SendBytes(partial.get(), "GET /plim"));
  ExpectStillServing(*server);  // both connections are accepted by now
  auto start = std::chrono::steady_clock::now();
  // The measured span covers the server's destruction; the bound lies far below the 600000 ms
  // timeouts.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::string rest;
  // Both clients, the idle one and the one mid-head, must see their connections closed.
  EXPECT_TRUE(ReadUntilClosed(idle.get(), &rest));
  EXPECT_TRUE(ReadUntilClosed(partial.get(), &rest));
}

TEST(HttpRobustness, HandlerExceptionBecomesA500) {
  Router router;
  router.Add("/throw", kGet,
             [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  router.Add("/fine", kGet, [](const HttpRequest&) { return HttpResponse::Text(200, "fine"); });
  HttpLimits limits;
  HttpServer server(router, limits, nullptr);
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, &error)) << error;
  RawResponse thrown = Exchange(server.port(), "GET /throw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_NE(thrown.body.find("boom"), std::string::npos);
  // A request on a new connection still gets its normal answer after the throw.
  EXPECT_EQ(Exchange(server.port(), "GET /fine HTTP/1.1\r\n\r\n").body, "fine");
}

TEST(HttpRobustness, StreamRouteReadsALongBodyWithoutHoldingIt) {
  Router router;
  router.AddStream("/upload", kPost, [](const HttpRequest& head, HttpExchange& exchange) {
    uint64_t total = 0;
    char buffer[4096];
    long n;
    // ReadBody returns 0 once the declared length has been read, which ends the loop; -1 also ends
    // it, leaving total short.
    while ((n = exchange.ReadBody(buffer, sizeof(buffer), 2000)) > 0)
      total += static_cast<uint64_t>(n);
    std::string body =
        head.query + ":" + std::to_string(total) + "/" + std::to_string(exchange.body_length());
    exchange.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    // Record sets what the log entry shows, since the connection did not serialize this answer
    // itself.
    exchange.Record(200, body.size());
  });
  HttpLimits limits;
  limits.max_body = 1024;  // stream routes are not bound by the buffered-body limit
  std::vector<RequestLogEntry> entries;
  // Log entries arrive from connection threads, so the vector is guarded.
  Mutex mutex;
  HttpServer server(router, limits, [&](const RequestLogEntry& entry) {
    MutexLock lock(&mutex);
    entries.push_back(entry);
  });
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, &error)) << error;
  // 3 << 20 = 3145728 bytes, over 3000 times the 1024-byte max_body.
  std::string body(3 << 20, 'u');
  RawResponse response =
      Exchange(server.port(), "POST /upload?id=7 HTTP/1.1\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "id=7:3145728/3145728");
  // Stop joins the connection threads, so the log entry is in the vector before it is read.
  server.Stop();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, 200);
  // The logged target keeps the query.
  EXPECT_EQ(entries[0].target, "/upload?id=7");
}

}  // namespace
}  // namespace zorvi::testserver
