#include "engine/speed/data_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "engine/change_notifier.h"

namespace zorvi::engine {
namespace {

TEST(SharedDataClockTest, FirstMarkFixesTheStartAndLaterOnesRaiseTheEnd) {
  SharedDataClock clock;
  EXPECT_FALSE(clock.started());
  EXPECT_EQ(clock.Elapsed(), 0);
  clock.Mark(1000);
  EXPECT_TRUE(clock.started());
  EXPECT_EQ(clock.first(), 1000u);
  EXPECT_EQ(clock.Elapsed(), 0);
  clock.Mark(1250);
  EXPECT_EQ(clock.Elapsed(), 250);
  clock.Mark(1100);  // a step time taken before the 1250 one: the end stays
  EXPECT_EQ(clock.Elapsed(), 250);
  clock.Mark(990);  // before the first mark: nothing moves
  EXPECT_EQ(clock.first(), 1000u);
  EXPECT_EQ(clock.Elapsed(), 250);
  clock.Reset();
  EXPECT_FALSE(clock.started());
  EXPECT_EQ(clock.Elapsed(), 0);
}

TEST(SharedDataClockTest, TheMillisecondClockMayWrapBetweenMarks) {
  SharedDataClock clock;
  clock.Mark(0xFFFFFF00u);
  clock.Mark(0x00000100u);
  EXPECT_EQ(clock.Elapsed(), 0x200);
}

// Many sessions count their first data at the same moment, over and over: no session may ever
// see the first time as set without its value (an elapsed time of the clock's whole count), nor
// the end of the data earlier than the latest mark already made.
TEST(SharedDataClockTest, SessionsStartingAtOnceNeverSeeAHalfSetClock) {
  constexpr int kSessions = 4;
  constexpr int kRounds = 4000;
  // Step times far from 0, as on a machine that has run for a while.
  constexpr uint32_t kBase = 3000000;
  SharedDataClock clock;
  std::atomic<int> too_long{0};
  std::atomic<int> wrong_end{0};
  std::barrier sync(kSessions, []() noexcept {});
  auto session = [&](int index) {
    for (int round = 0; round < kRounds; ++round) {
      if (index == 0) clock.Reset();
      sync.arrive_and_wait();
      const uint32_t step_time = kBase + static_cast<uint32_t>(round % 7 + index);
      clock.Mark(step_time);
      // What the session's own check would see right after its count.
      if (clock.Elapsed() > kSessions + 6) too_long.fetch_add(1);
      sync.arrive_and_wait();
      // Every mark of the round is made: the end is the latest of them.
      const uint32_t latest = kBase + static_cast<uint32_t>(round % 7 + kSessions - 1);
      if (index == 0 && clock.Elapsed() != static_cast<int32_t>(latest - clock.first())) {
        wrong_end.fetch_add(1);
      }
      sync.arrive_and_wait();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) threads.emplace_back(session, i);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(too_long.load(), 0) << "rounds in which a session saw the clock's whole count";
  EXPECT_EQ(wrong_end.load(), 0) << "rounds that ended with an earlier mark as the last";
}

// A reader that asked to be woken at an elapsed time is woken by the first mark that reaches
// it, once, and not by the marks before; a time reached already is answered at once.
TEST(SharedDataClockTest, WakeAtBumpsTheNotifierWhenTheDataReachesIt) {
  ChangeNotifier& changes = TestChanges();
  SharedDataClock clock;
  clock.Mark(1000);
  EXPECT_FALSE(clock.WakeAt(40));
  uint64_t seen = changes.Sequence();
  clock.Mark(1039);
  EXPECT_EQ(changes.Sequence(), seen) << "39 ms is short of the step";
  clock.Mark(1040);
  EXPECT_EQ(changes.Sequence(), seen + 1) << "the step reached";
  clock.Mark(1041);
  EXPECT_EQ(changes.Sequence(), seen + 1) << "woken once";
  EXPECT_TRUE(clock.WakeAt(41)) << "already there";
  EXPECT_FALSE(clock.WakeAt(80));
  clock.Reset();
  seen = changes.Sequence();
  clock.Mark(5000);
  clock.Mark(5100);
  EXPECT_EQ(changes.Sequence(), seen + 1) << "a reset forgets the wish; the first mark bumps";
}

}  // namespace
}  // namespace zorvi::engine
