/*
 * Tests both exchanges against scripted and timed in-memory streams under a fake clock, so every
 * limit runs without real waiting. TimedStream releases each piece once the clock reaches its
 * time; otherwise it moves the clock by the read's wait, which lets a case table check where each
 * GET or POST limit ends. Other tests check read sizes, how POST content is sent, failure at each
 * stream operation, and that ScopedHttpLimits restores the limits.
 */
#include "engine/net/http_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "platform/clock.h"
#include "testing/fake_clock.h"
#include "testing/http/http_test_support.h"
#include "testing/memory_stream.h"

namespace zorvi::engine {
namespace {

using zorvi::testing::ScriptedStream;

// A server on a schedule: each piece becomes readable once the clock reaches its time. A read
// that finds nothing ready waits its time-out on the clock in force (the fake clock jumps).
class TimedStream final : public platform::Stream {
 public:
  struct Piece {
    uint32_t at_ms;  // relative to construction
    std::string bytes;
  };
  TimedStream(std::vector<Piece> pieces, bool end_after)
      : start_(platform::TimeGetTime()),
        pieces_(pieces.begin(), pieces.end()),
        end_after_(end_after) {}

  // Serves at most size bytes of the front piece once it is due and keeps the rest for the next
  // read. When nothing is due, it returns -1 after the last piece if end_after is set; otherwise
  // it sleeps timeout_ms on the clock and returns 0, so each empty read moves the fake clock 30
  // ms.
  int Read(void* buffer, size_t size, int timeout_ms) override {
    // Records every requested size, so tests can check the read size each exchange uses.
    read_sizes.push_back(size);
    if (!pieces_.empty() && platform::TimeGetTime() - start_ >= pieces_.front().at_ms) {
      std::string& b = pieces_.front().bytes;
      size_t n = std::min(size, b.size());
      std::memcpy(buffer, b.data(), n);
      b.erase(0, n);
      if (b.empty()) pieces_.pop_front();
      return static_cast<int>(n);
    }
    if (pieces_.empty() && end_after_) return -1;
    platform::SleepMs(static_cast<uint32_t>(timeout_ms));
    return 0;
  }
  int Write(const void* data, size_t size, int) override {
    written.append(static_cast<const char*>(data), size);
    return static_cast<int>(size);
  }
  void Close() override {}

  std::string written;
  std::vector<size_t> read_sizes;

 private:
  uint32_t start_;
  std::deque<Piece> pieces_;
  bool end_after_;
};

class HttpExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LogInit(1 << 20), 0); }

  uint32_t Elapsed() { return clock_->NowMs() - start_; }

  // Starting 20000 ms before the 32-bit wrap makes every limit of 30 s or more cross it. start_ is
  // declared after clock_, so it reads the fake clock.
  zorvi::testing::ScopedFakeClock clock_{0xFFFFFFFFu - 20000};  // crosses the 32-bit wrap
  uint32_t start_ = clock_->NowMs();
  HttpLimits limits_;
};

TEST_F(HttpExchangeTest, GetSendsTheRequestAndStopsWhenComplete) {
  auto stream = std::make_shared<ScriptedStream>();
  // Answers in pieces of at most 7 bytes; the second input must stay unread, because the loop
  // stops once the 2-byte body is complete.
  stream->SetMaxChunk(7);
  stream->QueueInput("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  stream->QueueInput("never read");
  testing::ClockedStream clocked(stream);
  HttpResponse r;
  HttpResponseInit(&r, "h", true, 0);
  std::string body;
  r.body_callback = [&](const char* d, int n, void*, HttpResponse*) {
    body.assign(d, static_cast<size_t>(n));
    return 0;
  };
  RunGetExchange(&clocked, "GET / HTTP/1.1\r\n\r\n", &r, limits_);
  EXPECT_EQ(stream->written(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body, "ok");
  EXPECT_TRUE(r.complete());
  EXPECT_LT(Elapsed(), 100u);
}

struct LimitCase {
  const char* name;
  bool post;
  std::vector<TimedStream::Piece> pieces;
  bool end_after;
  int timeout_ms;    // GET overall (0: default)
  uint32_t ends_at;  // ms after the start, within one 30 ms wait (+2 ms pause for POST)
  int status;
};

TEST_F(HttpExchangeTest, LimitsTable) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // Every case has an unfinished body, so each ends by a limit or a stream end, within 62 ms after
  // ends_at: two 30 ms waits plus one 2 ms pause.
  const LimitCase cases[] = {
      {"GET: silent server ends after 30 s idle", false, {}, false, 0, 30000, 0},
      {"GET: headers then silence end 30 s after the last data",
       false,
       {{10000, head}},
       false,
       0,
       40000,
       200},
      {"GET: a trickle every 20 s ends at the 60 s overall limit",
       false,
       {{0, head}, {20000, "a"}, {40000, "b"}, {59000, "c"}, {70000, "d"}},
       false,
       0,
       60000,
       200},
      {"GET: a given time-out of 5 s", false, {{0, "HTTP/1.1 200 OK\r\n"}}, false, 5000, 5000, 200},
      {"GET: closed early keeps what arrived",
       false,
       {{1000, "HTTP/1.1 503 Busy\r\n"}},
       true,
       0,
       1000,
       503},
      {"POST: no answer ends 60 s after sending", true, {}, false, 0, 60000, 0},
      {"POST: no idle rule, a trickle every 40 s still ends at 60 s",
       true,
       {{100, head}, {40000, "x"}},
       false,
       0,
       60000,
       200},
      {"POST: closed early", true, {{50, "HTTP/1.1 500 Oops\r\n"}}, true, 0, 50, 500},
  };
  // In the GET trickle, pieces at 20, 40 and 59 s keep the 30 s idle timer from firing, so the 60
  // s overall limit ends it and the piece at 70 s is never read. The POST trickle ends 60 s after
  // sending, even though data came at 40 s.
  for (const LimitCase& c : cases) {
    start_ = clock_->NowMs();
    TimedStream stream(c.pieces, c.end_after);
    HttpResponse r;
    // A timeout_ms of 0 is expected to give the 60 s overall limit, as the trickle case shows.
    HttpResponseInit(&r, "h", true, c.timeout_ms);
    if (c.post) {
      RunPostExchange(&stream, "POST / HTTP/1.1\r\n\r\n", nullptr, nullptr, &r, limits_);
    } else {
      RunGetExchange(&stream, "GET / HTTP/1.1\r\n\r\n", &r, limits_);
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_GE(Elapsed(), c.ends_at) << c.name;
    EXPECT_LE(Elapsed(), c.ends_at + 2 * kHttpReceiveWaitMs + kHttpPostPauseMs) << c.name;
    EXPECT_FALSE(r.complete()) << c.name;
  }
}

TEST_F(HttpExchangeTest, GetOverallLimitCountsFromTheStateNotTheRequest) {
  HttpResponse r;
  HttpResponseInit(&r, "h", true, 0);
  // The state started 50 s before the exchange, so 10 s of the 60 s overall limit remain. The
  // piece at 5 s resets only the idle timer.
  clock_->Advance(50000);  // e.g. spent connecting and on earlier redirects
  start_ = clock_->NowMs();
  TimedStream stream({{0, "HTTP/1.1 200 OK\r\n"}, {5000, "X: 1\r\n"}}, false);
  RunGetExchange(&stream, "GET / HTTP/1.1\r\n\r\n", &r, limits_);
  EXPECT_GE(Elapsed(), 10000u);
  EXPECT_LE(Elapsed(), 10000u + kHttpReceiveWaitMs);
}

TEST_F(HttpExchangeTest, GetReadsUpTo10000AndPostUpTo199Bytes) {
  // 30000 bytes take three full reads of 10000, and then the stream end stops the loop.
  TimedStream get({{0, std::string(30000, 'x')}}, true);
  HttpResponse r;
  HttpResponseInit(&r, "h", true, 0);
  RunGetExchange(&get, "G", &r, limits_);
  for (size_t s : get.read_sizes) EXPECT_EQ(s, kHttpGetReadSize);
  EXPECT_EQ(r.total_received, 30000);

  // 1000 bytes take five reads of 199 and one of 5; each call still asks for 199.
  TimedStream post({{0, std::string(1000, 'x')}}, true);
  HttpResponseInit(&r, "h", true, 0);
  RunPostExchange(&post, "P", nullptr, nullptr, &r, limits_);
  for (size_t s : post.read_sizes) EXPECT_EQ(s, kHttpPostReadSize);
  EXPECT_EQ(r.total_received, 1000);
}

TEST_F(HttpExchangeTest, PostSendsContentThroughTheCallbackAndReadsTheAnswer) {
  auto stream = std::make_shared<ScriptedStream>();
  stream->QueueInput("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npkzid=1");
  testing::ClockedStream clocked(stream);
  HttpResponse r;
  HttpResponseInit(&r, "h", true, 0);
  std::string answer;
  r.body_callback = [&](const char* d, int n, void*, HttpResponse*) {
    answer.assign(d, static_cast<size_t>(n));
    return 0;
  };
  int user_seen = 0;
  HttpContentCallback content = [&](platform::Stream* s, void* user) {
    EXPECT_EQ(user, &user_seen);
    EXPECT_NE(s, nullptr);
    return s->Write("a=1&b=2", 7, 10000);
  };
  // Moving the clock first shows that send_done_time is read from the clock once the content has
  // been sent.
  clock_->Advance(123);
  const uint32_t sent_at = clock_->NowMs();
  EXPECT_EQ(RunPostExchange(&clocked, "POST /r HTTP/1.1\r\n\r\n", content, &user_seen, &r, limits_),
            7);
  EXPECT_EQ(stream->written(), "POST /r HTTP/1.1\r\n\r\na=1&b=2");
  EXPECT_EQ(answer, "pkzid=1");
  EXPECT_EQ(r.send_done_time, sent_at);
}

TEST_F(HttpExchangeTest, PostWhoseRequestCannotBeSentSendsNoContent) {
  auto stream = std::make_shared<ScriptedStream>();
  // The first operation, the request write, fails.
  stream->FailAfter(0);
  testing::ClockedStream clocked(stream);
  HttpResponse r;
  HttpResponseInit(&r, "h", true, 0);
  bool called = false;
  HttpContentCallback content = [&](platform::Stream*, void*) {
    called = true;
    return 0;
  };
  EXPECT_EQ(RunPostExchange(&clocked, "POST / HTTP/1.1\r\n\r\n", content, nullptr, &r, limits_), 0);
  EXPECT_FALSE(called);
  EXPECT_EQ(r.status, 0);
}

TEST_F(HttpExchangeTest, FailureAtEveryOperationEndsPromptly) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // Each run lets one more stream operation succeed, the request write being the first. In every
  // run, a failure must end the loop within 100 ms rather than leaving it to the 30 s idle limit.
  for (int fail_after = 0; fail_after < 12; ++fail_after) {
    start_ = clock_->NowMs();
    auto stream = std::make_shared<ScriptedStream>();
    stream->SetMaxChunk(4);
    stream->QueueInput(answer);
    stream->FailAfter(fail_after);
    testing::ClockedStream clocked(stream);
    HttpResponse r;
    HttpResponseInit(&r, "h", true, 0);
    RunGetExchange(&clocked, "GET / HTTP/1.1\r\n\r\n", &r, limits_);
    EXPECT_LT(Elapsed(), 100u) << fail_after;
    // What did arrive was parsed: the status line ends in the 5th read (the 6th operation).
    EXPECT_EQ(r.status, fail_after >= 6 ? 200 : 0) << fail_after;
  }
}

TEST(HttpLimitsTest, ScopedOverrideRestores) {
  HttpLimits before = CurrentHttpLimits();
  EXPECT_EQ(before.idle_ms, 30000);
  EXPECT_EQ(before.post_response_ms, 60000);
  EXPECT_EQ(before.connect_ms, 10000);
  {
    // The braces fill the fields in declaration order: connect 200, idle 300, POST answer 400,
    // send 500.
    ScopedHttpLimits short_limits({200, 300, 400, 500});
    EXPECT_EQ(CurrentHttpLimits().connect_ms, 200);
    EXPECT_EQ(CurrentHttpLimits().idle_ms, 300);
    EXPECT_EQ(CurrentHttpLimits().post_response_ms, 400);
    EXPECT_EQ(CurrentHttpLimits().send_ms, 500);
  }
  EXPECT_EQ(CurrentHttpLimits().idle_ms, 30000);
}

}  // namespace
}  // namespace zorvi::engine
