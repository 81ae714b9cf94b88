// The run sequence's waits between rounds: a wrapper that notifies its changes is woken by
// them (and by nothing else but the repeats the page is owed), one that does not keeps the
// 2 ms tick. These tests run on the real clock and measure time with headroom for a thread
// held back ~110 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_state.h"
#include "agent/page_message.h"
#include "agent/run_sequence.h"
#include "agent/varn_test_instance.h"
#include "base/thread_annotations.h"
#include "engine/change_notifier.h"
#include "engine/engine_log.h"
#include "engine/scale_divide.h"
#include "engine/status_codes.h"
#include "platform/clock.h"

namespace zorvi::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;
using V = std::vector<std::string>;

constexpr const char* kConnecting = "%%010100010200000000";
constexpr const char* kStart = "%%010100010100020000";

std::string Progress(int percent) {
  return std::string(kProgressHeader) + PadNumber(percent, kPercentWidth);
}

// The page: every message with the moment it was sent and the time past the second's turn.
class Page {
 public:
  struct Sent {
    std::string text;
    SteadyClock::time_point at;
    int64_t second;
    uint32_t ms_past_turn;
  };

  OutgoingRouter Router() {
    return [this](int /*connection_id*/, const std::string& text) {
      const uint32_t to_turn = platform::MsToNextSecond();
      Sent s{text, SteadyClock::now(), platform::NowSeconds(), 1000 - to_turn};
      MutexLock lock(&mutex_);
      sent_.push_back(std::move(s));
      arrived_.NotifyAll();
    };
  }

  // Waits until `count` messages equal to text have arrived; false after the limit.
  bool AwaitCount(const std::string& text, size_t count, int limit_ms = 3000) {
    MutexLock lock(&mutex_);
    return arrived_.WaitFor(&mutex_, std::chrono::milliseconds(limit_ms),
                            [&]() NO_THREAD_SAFETY_ANALYSIS { return CountLocked(text) >= count; });
  }
  std::vector<Sent> All() const {
    MutexLock lock(&mutex_);
    return sent_;
  }
  size_t Count(const std::string& text) const {
    MutexLock lock(&mutex_);
    return CountLocked(text);
  }

 private:
  size_t CountLocked(const std::string& text) const REQUIRES(mutex_) {
    return static_cast<size_t>(
        std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.text == text; }));
  }
  mutable Mutex mutex_;
  CondVar arrived_;
  std::vector<Sent> sent_ GUARDED_BY(mutex_);
};

// A wrapper over an engine-like test whose status and progress are NotifyingAtomics, as an
// engine test context's are; it promises notification or not as told.
class WatchedTest : public CVarnTest {
 public:
  WatchedTest(const TestRequest& r, bool notifies, int first_status, int first_progress)
      : CVarnTest(r), status(first_status), progress(first_progress), notifies_(notifies) {}

  // Written by the test's thread as an engine worker writes its context.
  engine::NotifyingAtomic<int32_t> status;
  engine::NotifyingAtomic<int32_t> progress;

  int InitTest(const std::string& /*sid*/) override { return 0; }
  int StartTest() override { return 0; }
  int GetProgress() override { return progress.load(); }
  int GetStatus() override {
    const int s = status.load();
    MutexLock lock(&mutex_);
    ++rounds_;
    last_read_ = s;
    read_.NotifyAll();
    return s;
  }
  void TestComplete() override { SendToPage("complete"); }
  bool NotifiesChanges() override { return notifies_; }

  int rounds() const {
    MutexLock lock(&mutex_);
    return rounds_;
  }
  // Waits until a round has read the given status.
  bool AwaitRead(int s) {
    MutexLock lock(&mutex_);
    return read_.WaitFor(&mutex_, std::chrono::milliseconds(3000),
                         [&]() NO_THREAD_SAFETY_ANALYSIS { return last_read_ == s; });
  }

 private:
  const bool notifies_;
  mutable Mutex mutex_;
  CondVar read_;
  int rounds_ GUARDED_BY(mutex_) = 0;
  int last_read_ GUARDED_BY(mutex_) = -1;
};

// A notifying wrapper whose progress is a percent of the time since it started, as a speed
// test's is of its data time: nothing bumps the notifier while it moves; MsToProgressStep
// says when it next does.
class TimedTest : public WatchedTest {
 public:
  TimedTest(const TestRequest& r, uint32_t total_ms)
      : WatchedTest(r, true, engine::kStatusTesting, 0), total_ms_(total_ms) {}

  SteadyClock::time_point start() const { return start_; }
  int GetProgress() override { return engine::ScaleDivide(PassedMs(), 100, total_ms_); }
  int MsToProgressStep() override { return engine::MsToNextPercent(PassedMs(), total_ms_); }

 private:
  uint32_t PassedMs() const {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_).count());
  }
  const uint32_t total_ms_;
  const SteadyClock::time_point start_ = SteadyClock::now();
};

class RunSequenceWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentStateForTesting();
    engine::SetLastTestError(0);
  }
  void TearDown() override {
    // A failed assertion leaves the sequence running: end it before its test is freed.
    if (runner_.joinable()) Finish();
  }

  // Starts a test's run sequence on a thread of its own; it runs until the test reaches a
  // final status, which Finish writes.
  WatchedTest& Start(bool notifies, int status, int progress) {
    test_ = std::make_unique<WatchedTest>(
        TestRequest{&instance_, "!!010100000012020000testto=127.0.0.1", 1, 21}, notifies, status,
        progress);
    runner_ = std::thread([t = test_.get()] { t->RunTest("sid"); });
    return *test_;
  }
  void Finish() {
    test_->status = engine::kStatusTerminated;
    runner_.join();
  }
  void Join() { runner_.join(); }
  TimedTest& StartTimed(uint32_t total_ms) {
    auto timed = std::make_unique<TimedTest>(
        TestRequest{&instance_, "!!010100000012020000testto=127.0.0.1", 1, 21}, total_ms);
    TimedTest& t = *timed;
    test_ = std::move(timed);
    runner_ = std::thread([&t] { t.RunTest("sid"); });
    return t;
  }

  Page page_;
  VarnTestInstance instance_{page_.Router()};
  std::unique_ptr<WatchedTest> test_;
  std::thread runner_;
};

TEST(NotifiedRoundWaitTest, TheTickWhileAStatusRepeatsTheTurnOfTheSecondWhileTesting) {
  struct Case {
    int status;
    uint32_t ms_to_repeat;
    uint32_t wait;
  } cases[] = {
      {engine::kStatusInitialising, 700, kRoundMs},
      {engine::kStatusConnecting, 700, kRoundMs},
      {engine::kStatusWaitingForServer, 700, kRoundMs},
      {engine::kStatusSendingReport, 700, kRoundMs},
      {engine::kStatusTesting, 700, 700},
      {engine::kStatusTesting, 0, 0},
      {engine::kStatusTesting, 5000, kLongestNotifiedWaitMs},
      {engine::kStatusProcessing, 0, kLongestNotifiedWaitMs},
      {12, 0, kLongestNotifiedWaitMs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotifiedRoundWaitMs(c.status, c.ms_to_repeat), c.wait)
        << c.status << " " << c.ms_to_repeat;
  }
}

// Each change is written while the sequence sleeps (or is about to), and its message must
// follow within a few milliseconds: the median over many changes is under 5 ms, where a
// wake-up lost to the wait would cost up to a second. Nothing is sent for a change before it
// is made.
TEST_F(RunSequenceWakeTest, AChangeReachesThePageAtOnce) {
  WatchedTest& t = Start(true, engine::kStatusProcessing, 0);
  ASSERT_TRUE(t.AwaitRead(engine::kStatusProcessing));
  constexpr int kChanges = 40;
  std::vector<SteadyClock::time_point> changed_at;
  for (int i = 1; i <= kChanges; ++i) {
    if (i % 2 == 0) {
      // Through a status change: from Processing, which sends nothing, back to Testing.
      t.status = engine::kStatusProcessing;
      ASSERT_TRUE(t.AwaitRead(engine::kStatusProcessing));
      changed_at.push_back(SteadyClock::now());
      t.progress = i;
      t.status = engine::kStatusTesting;
    } else {
      changed_at.push_back(SteadyClock::now());
      t.progress = i;
      t.status = engine::kStatusTesting;
    }
    ASSERT_TRUE(page_.AwaitCount(Progress(i), 1)) << i;
  }
  const auto completed_at = SteadyClock::now();
  t.status = engine::kStatusComplete;
  ASSERT_TRUE(page_.AwaitCount("complete", 1));
  Join();

  std::vector<double> latency_ms;
  int next = 1;
  for (const Page::Sent& s : page_.All()) {
    if (s.text == kStart) continue;
    SteadyClock::time_point change = completed_at;
    if (s.text != "complete") {
      // A second's repeat of the last value may come between changes; a new value must be the
      // next one, and comes after its change.
      const bool repeat = next > 1 && s.text == Progress(next - 1);
      if (repeat) continue;
      ASSERT_EQ(s.text, Progress(next)) << "messages out of order";
      change = changed_at[static_cast<size_t>(next - 1)];
      ++next;
    }
    EXPECT_GE(s.at, change) << s.text << " was sent before its change";
    latency_ms.push_back(std::chrono::duration<double, std::milli>(s.at - change).count());
  }
  ASSERT_EQ(next, kChanges + 1);
  ASSERT_EQ(latency_ms.size(), static_cast<size_t>(kChanges + 1));
  std::sort(latency_ms.begin(), latency_ms.end());
  EXPECT_LT(latency_ms[latency_ms.size() / 2], 5.0) << "median; slowest " << latency_ms.back();
}

// Over 300 ms of an unchanging status, a notifying wrapper is read only as often as the page
// is owed a message; the statuses that repeat their message, and a wrapper that does not
// notify, keep the 2 ms tick (about 150 rounds; a thread held back still makes far more than
// the lower bound).
TEST_F(RunSequenceWakeTest, AnIdleTestIsReadOnlyAsOftenAsThePageIsOwedAMessage) {
  struct Case {
    int status;
    bool notifies;
    int min_rounds;
    int max_rounds;
  } cases[] = {
      {engine::kStatusTesting, true, 1, 4},  // the first read and a turn of the second
      {engine::kStatusProcessing, true, 1, 3},        {engine::kStatusTesting, false, 30, 1000},
      {engine::kStatusProcessing, false, 30, 1000},   {engine::kStatusConnecting, true, 30, 1000},
      {engine::kStatusSendingReport, true, 30, 1000},
  };
  for (const Case& c : cases) {
    WatchedTest& t = Start(c.notifies, c.status, 37);
    ASSERT_TRUE(t.AwaitRead(c.status));
    const int first = t.rounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int rounds = t.rounds() - first + 1;
    Finish();
    EXPECT_GE(rounds, c.min_rounds) << c.status << (c.notifies ? " notifying" : " ticking");
    EXPECT_LE(rounds, c.max_rounds) << c.status << (c.notifies ? " notifying" : " ticking");
  }
}

// The once-a-second repeat of an unchanged progress is owed at each turn of the seconds clock
// after it was sent: the notifying wait ends there, not a second later.
TEST_F(RunSequenceWakeTest, AnUnchangedProgressIsRepeatedAsTheSecondTurns) {
  // Started half a second past a turn, so that a wait of a whole second from the first
  // message would bring the repeats half a second late.
  std::this_thread::sleep_for(std::chrono::milliseconds(platform::MsToNextSecond() + 500));
  Start(true, engine::kStatusTesting, 37);
  const bool repeated = page_.AwaitCount(Progress(37), 3, 4000);
  Finish();
  ASSERT_TRUE(repeated);
  std::vector<Page::Sent> progress;
  for (const Page::Sent& s : page_.All()) {
    if (s.text == Progress(37)) progress.push_back(s);
  }
  ASSERT_GE(progress.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(progress[i].second, progress[0].second + static_cast<int64_t>(i)) << i;
    EXPECT_LT(progress[i].ms_past_turn, 300u) << "repeat " << i << " came late";
  }
}

// The messages of a scripted run are those of the 2 ms poll: each repeating status message
// many times, each progress value once (a second's repeat aside), then the completion.
TEST_F(RunSequenceWakeTest, AScriptedRunSendsWhatThePollSent) {
  WatchedTest& t = Start(true, engine::kStatusConnecting, 0);
  ASSERT_TRUE(page_.AwaitCount(kConnecting, 3));
  t.progress = 10;
  t.status = engine::kStatusTesting;
  ASSERT_TRUE(page_.AwaitCount(Progress(10), 1));
  t.progress = 20;
  ASSERT_TRUE(page_.AwaitCount(Progress(20), 1));
  t.status = engine::kStatusProcessing;
  ASSERT_TRUE(t.AwaitRead(engine::kStatusProcessing));
  t.status = engine::kStatusSendingReport;
  ASSERT_TRUE(page_.AwaitCount(Progress(95), 3));
  t.status = engine::kStatusComplete;
  Join();
  V collapsed;
  for (const Page::Sent& s : page_.All()) {
    if (collapsed.empty() || collapsed.back() != s.text) collapsed.push_back(s.text);
  }
  EXPECT_EQ(collapsed, (V{std::string(kStart), kConnecting, Progress(10), Progress(20),
                          Progress(95), "complete"}));
  EXPECT_EQ(CurrentStepCode(), "07");
}

// A progress that moves with time and bumps nothing (a speed test's percent of its data
// time): each percent reaches the page when it is due, in order, and the sequence is read
// about once per percent, not every 2 ms (1 s at 10 ms a percent: ~101 rounds against ~500).
TEST_F(RunSequenceWakeTest, AProgressThatMovesWithTimeIsReadWhenItsNextStepIsDue) {
  constexpr uint32_t kTotalMs = 1000;
  TimedTest& t = StartTimed(kTotalMs);
  ASSERT_TRUE(page_.AwaitCount(Progress(100), 1, 5000));
  const int rounds = t.rounds();
  Finish();

  std::vector<double> late_ms;
  int last = -1;
  for (const Page::Sent& s : page_.All()) {
    if (s.text.rfind(kProgressHeader, 0) != 0) continue;
    const int percent = std::stoi(s.text.substr(std::string(kProgressHeader).size()));
    if (percent == last) continue;  // a second's repeat
    ASSERT_GT(percent, last) << "progress went back";
    last = percent;
    // The first millisecond at which the percent reads this much.
    uint32_t due = 0;
    while (engine::ScaleDivide(due, 100, kTotalMs) < percent) ++due;
    const double sent = std::chrono::duration<double, std::milli>(s.at - t.start()).count();
    EXPECT_GE(sent, due) << percent << " % was sent before it was due";
    late_ms.push_back(sent - due);
  }
  ASSERT_EQ(last, 100);
  ASSERT_GE(late_ms.size(), 50u) << "most percents reach the page, a few may be passed over";
  std::sort(late_ms.begin(), late_ms.end());
  EXPECT_LT(late_ms[late_ms.size() / 2], 5.0) << "median; latest " << late_ms.back();
  EXPECT_LE(rounds, 101 + 40) << "one round per percent, a turn of the second and spares";
}

}  // namespace
}  // namespace zorvi::agent
