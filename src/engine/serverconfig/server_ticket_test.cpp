/*
 * Tests the ticket parser and the ticket fetch against a local HTTP test server that replies with
 * a fixed answer. A stepped clock replaces the platform clock, so each wait takes no real time.
 * The clock's sleep hook stands in for a progress reader on another thread, and it samples the
 * published delay and percent after each 100 ms step. The three delay cells belong to the fixture
 * and are passed to WaitForServerTicket the way a real caller would pass them.
 */
#include "engine/serverconfig/server_ticket.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "platform/clock.h"
#include "testing/http/http_test_support.h"

namespace zorvi::engine {
namespace {

using testing::HttpAnswer;
using testing::HttpTestServer;
using testing::Reply;

// A clock that moves only when slept on, and calls a hook after every sleep (the place where a
// progress reader on another thread would look).
class SteppedClock final : public platform::Clock {
 public:
  uint32_t NowMs() override { return now_.load(); }
  int64_t NowSeconds() override { return now_.load() / 1000; }
  void SleepMs(uint32_t ms) override {
    // Time moves before the hook runs, so the hook sees the moment the sleep ended, just as a
    // reader looking after it would.
    now_.fetch_add(ms);
    if (ms > 0 && on_sleep) on_sleep(ms);
  }
  std::function<void(uint32_t)> on_sleep;

 private:
  // 700 ms before the wrap, so the 1500 ms wait in WaitsOutTheDelayWithRisingProgress crosses it.
  std::atomic<uint32_t> now_{0xFFFFFFFFu - 700};  // the wait crosses the 32-bit wrap
};

TEST(ParseTicketBodyTest, Table) {
  const std::pair<const char*, int32_t> cases[] = {
      {"0,1500", 1500}, {"max", -1},     {"Server at Max,100", -1}, {"1234", 0},
      {"", 0},          {"0,abc", 0},    {"0, 250", 250},           {"1,2,3", 2},
      {"0,-5", -5},     {"ok,12ms", 12}, {"0,99999999999", 0},
  };
  for (const auto& [body, delay] : cases) EXPECT_EQ(ParseTicketBody(body), delay) << body;
}

class ServerTicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a log large enough to hold the lines checked by Logged, and requests skip any
    // proxy.
    ASSERT_EQ(LogInit(1 << 20), 0);
    testing::UseNoProxy();
  }

  void Serve(const std::string& answer) {
    // Each call replaces the previous server and points config_ at the new one's host text.
    server_ =
        std::make_unique<HttpTestServer>([answer](const std::string&) { return Reply(answer); });
    config_ = MakeServerConfig(server_->host_text().c_str());
  }
  static bool Logged(const std::string& s) {
    return testing::EngineLogText().find(s) != std::string::npos;
  }

  std::unique_ptr<HttpTestServer> server_;
  ServerConfigPtr config_;
  std::atomic<int32_t> delay_{0};
  std::atomic<uint32_t> wait_start_{0};
  std::atomic<int32_t> terminate_{0};
};

TEST_F(ServerTicketTest, DelayFromTheServer) {
  Serve(HttpAnswer("200 OK", "0,1500"));
  EXPECT_EQ(GetServerTicket(*config_), 1500);
  EXPECT_TRUE(Logged("Tests delayed by 1500ms\n"));
  ASSERT_EQ(server_->request_count(), 1u);
  // A rfind starting at 0 matches only at the start, so the request must begin with this exact GET
  // line.
  EXPECT_EQ(server_->requests()[0].rfind("GET /plimsek/PlimsekServer/ticket/ra HTTP/1.1\r\n", 0),
            0u);
}

TEST_F(ServerTicketTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::string answer;
    int32_t delay;
    const char* log;
  } cases[] = {
      {"max in any case", HttpAnswer("200 OK", "Server at mAx"), -1, nullptr},
      {"no comma: no delay", HttpAnswer("200 OK", "go"), 0, nullptr},
      {"not 200", HttpAnswer("503 Busy", "0,10"), -1,
       "Failed to get server ticket. Result Code: 503.\n"},
      {"no Content-Length: body not read, refused", "HTTP/1.1 200 OK\r\n\r\n0,10", -1, nullptr},
  };
  for (const Case& c : cases) {
    // Runs the fixture setup again for each case, so each case calls LogInit and UseNoProxy again
    // before serving its own answer.
    SetUp();
    Serve(c.answer);
    EXPECT_EQ(GetServerTicket(*config_), c.delay) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log)) << c.name;
    }
    EXPECT_FALSE(Logged("Tests delayed")) << c.name;
  }
}

TEST_F(ServerTicketTest, NoHostIsRefused) {
  // "-" gives an empty host, so no request gets an answer and status 0 is logged.
  ServerConfigPtr none = MakeServerConfig("-");
  EXPECT_EQ(GetServerTicket(*none), -1);
  EXPECT_TRUE(
      Logged("Failed to get server ticket. Result Code: 0. ** No response from server **\n"));
  EXPECT_FALSE(WaitForServerTicket(*none, &delay_, &wait_start_, &terminate_));
}

TEST_F(ServerTicketTest, WaitsOutTheDelayWithRisingProgress) {
  Serve(HttpAnswer("200 OK", "0,1500"));
  SteppedClock clock;
  platform::ScopedClockOverride use(clock);
  // Both cells start at 0, and a delay of 0 means no wait is in progress.
  EXPECT_EQ(TicketWaitPercent(delay_, wait_start_), -1) << "no wait in progress";
  std::vector<int> progress;
  clock.on_sleep = [&](uint32_t ms) {
    EXPECT_EQ(ms, kTicketSleepMs);
    // During the wait the delay cell holds the server's 1500.
    EXPECT_EQ(delay_.load(), 1500);
    progress.push_back(TicketWaitPercent(delay_, wait_start_));
  };
  const uint32_t start = clock.NowMs();
  EXPECT_TRUE(WaitForServerTicket(*config_, &delay_, &wait_start_, &terminate_));
  EXPECT_EQ(clock.NowMs() - start, 1500u);
  // 1500 ms divided into 100 ms sleeps gives 15 hook calls. The percent rises on every sleep and
  // reaches exactly 100 on the last.
  ASSERT_EQ(progress.size(), 15u);
  EXPECT_EQ(progress.front(), 7);  // 100 of 1500 ms
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(delay_.load(), 0);
  EXPECT_EQ(wait_start_.load(), 0u);
}

TEST_F(ServerTicketTest, TerminateEndsTheWait) {
  Serve(HttpAnswer("200 OK", "0,60000"));
  SteppedClock clock;
  platform::ScopedClockOverride use(clock);
  int sleeps = 0;
  clock.on_sleep = [&](uint32_t) {
    // The flag is set during the third sleep, and the loop checks it before the fourth, so the
    // wait ends after 300 ms instead of 60000.
    if (++sleeps == 3) terminate_.store(1);
  };
  const uint32_t start = clock.NowMs();
  EXPECT_TRUE(WaitForServerTicket(*config_, &delay_, &wait_start_, &terminate_));
  EXPECT_EQ(clock.NowMs() - start, 300u);
  EXPECT_EQ(delay_.load(), 0);
}

TEST_F(ServerTicketTest, NoDelayAndRefusalDoNotSleep) {
  for (const char* body : {"ready", "0,0", "MAX"}) {
    Serve(HttpAnswer("200 OK", body));
    SteppedClock clock;
    platform::ScopedClockOverride use(clock);
    int sleeps = 0;
    clock.on_sleep = [&](uint32_t) { ++sleeps; };
    // Non-zero values show that every path, the refusal included, resets both cells to 0.
    delay_.store(5);
    wait_start_.store(6);
    EXPECT_EQ(WaitForServerTicket(*config_, &delay_, &wait_start_, &terminate_),
              std::string(body) != "MAX")
        << body;
    EXPECT_EQ(sleeps, 0) << body;
    EXPECT_EQ(delay_.load(), 0) << body;
    EXPECT_EQ(wait_start_.load(), 0u) << body;
  }
}

TEST(TicketHeldTest, SetStays) {
  ResetTicketHeldForTesting();
  EXPECT_FALSE(IsTicketHeld());
  SetTicketHeld();
  EXPECT_TRUE(IsTicketHeld());
  // Clears the flag again so that other tests in the process start without a held ticket.
  ResetTicketHeldForTesting();
}

}  // namespace
}  // namespace zorvi::engine
