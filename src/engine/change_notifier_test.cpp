#include "engine/change_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/engine_handle.h"

namespace zorvi::engine {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ChangeNotifierTest, WaitEndsAtOnceOnAStaleSequenceAndAtItsLimitOtherwise) {
  ChangeNotifier n;
  const uint64_t seen = n.Sequence();
  n.Bump();
  EXPECT_EQ(n.WaitForChange(seen, ChangeNotifier::kNoLimit), seen + 1)
      << "a bump before the wait must not be slept through";
  const auto start = Clock::now();
  EXPECT_EQ(n.WaitForChange(seen + 1, 30), seen + 1) << "nothing changed";
  EXPECT_GE(MsSince(start), 29) << "the limit, not an early return";
  EXPECT_EQ(n.WaitForChange(seen + 1, 0), seen + 1) << "0 only reads";
}

// A ping-pong between two threads, each sleeping on the other's bump without a time limit
// that matters: a bump lost between a waiter's check and its sleep would leave one of them at
// its two-second limit, which the count of such waits shows.
TEST(ChangeNotifierTest, NoBumpIsLostBetweenTheCheckAndTheSleep) {
  ChangeNotifier n;
  constexpr int kRounds = 2000;
  std::atomic<int> timed_out{0};
  // Even sequence numbers are the main thread's turn, odd ones the partner's.
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t mine = static_cast<uint64_t>(2 * i + 1);
      uint64_t s = n.Sequence();
      while (s != mine) {
        const uint64_t after = n.WaitForChange(s, 2000);
        if (after == s) timed_out.fetch_add(1);
        s = after;
      }
      n.Bump();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const uint64_t mine = static_cast<uint64_t>(2 * i);
    uint64_t s = n.Sequence();
    while (s != mine) {
      const uint64_t after = n.WaitForChange(s, 2000);
      if (after == s) timed_out.fetch_add(1);
      s = after;
    }
    n.Bump();
  }
  partner.join();
  EXPECT_EQ(n.Sequence(), static_cast<uint64_t>(2 * kRounds));
  EXPECT_EQ(timed_out.load(), 0) << "a waiter slept through a bump";
}

TEST(ChangeNotifierTest, OnlyAChangedValueBumps) {
  NotifyingAtomic<int32_t> value{4};
  struct Case {
    const char* what;
    int32_t write;
    uint64_t bumps;
  } cases[] = {
      {"the value it holds", 4, 0},
      {"a new value", 5, 1},
      {"the same again", 5, 0},
      {"back", 4, 1},
  };
  for (const Case& c : cases) {
    const uint64_t before = TestChanges().Sequence();
    value = c.write;
    EXPECT_EQ(value.load(), c.write) << c.what;
    // Nothing else writes a status meanwhile: the engine's tests run one at a time.
    EXPECT_EQ(TestChanges().Sequence() - before, c.bumps) << c.what;
  }
  const uint64_t before = TestChanges().Sequence();
  EXPECT_EQ(value.exchange(9), 4);
  EXPECT_EQ(TestChanges().Sequence() - before, 1u) << "exchange to a new value";
}

TEST(ChangeNotifierTest, EveryFinalStatusOfATestWakesAWaiter) {
  struct Case {
    void (*finish)(TestContext*);
    int32_t status;
  } cases[] = {
      {[](TestContext* c) { FinishTestComplete(c); }, kStatusComplete},
      {[](TestContext* c) { FinishTestFailed(c, kErrServerUnreachable); }, kStatusFailed},
      {[](TestContext* c) { FinishTestTerminated(c); }, kStatusTerminated},
  };
  for (const Case& c : cases) {
    TestContext context;
    context.status = kStatusTesting;
    const uint64_t seen = TestChanges().Sequence();
    std::thread finisher([&] { c.finish(&context); });
    const auto start = Clock::now();
    uint64_t s = seen;
    while (context.status.load() != c.status && MsSince(start) < 5000) {
      s = TestChanges().WaitForChange(s, 5000);
    }
    finisher.join();
    EXPECT_EQ(context.status.load(), c.status);
    EXPECT_NE(TestChanges().Sequence(), seen);
  }
}

}  // namespace
}  // namespace zorvi::engine
