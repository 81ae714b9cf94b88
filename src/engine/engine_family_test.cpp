/*
 * Tests the shared test-family template by driving a probe family whose worker loops until the
 * test sets its finish field or a terminate request arrives. Each test creates a handle, runs the
 * worker through one path (completion, failure, terminate, destroy or thread-start failure) and
 * checks status, stored error, last error, result gate and log text. A second family with its own
 * magic checks that handles are not accepted across families. The log is re-initialised before
 * each test, so the log checks see only that test's text.
 */
#include "engine/engine_family.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "engine/engine_log.h"

namespace zorvi::engine {
namespace {

// A minimal test family: its worker runs until told to finish or to stop.
struct ProbeContext : TestContext {
  static constexpr uint32_t kMagic = 0x0B0E0B0E;
  std::atomic<int> finish{0};  // 0 keep going, 7 complete, 8 fail with -5
  std::atomic<int> progress{0};
  std::atomic<int> runs{0};
  // Set only by the worker on completion, so the result gate answers no-data after a terminate.
  bool results = false;
  bool HasResults() const { return results; }
};

// Never started; its handles exist only to be rejected by the probe family.
struct OtherContext : TestContext {
  static constexpr uint32_t kMagic = 0x0C0C0C0C;
  bool HasResults() const { return true; }
};

using Probe = TestFamily<ProbeContext>;
using Other = TestFamily<OtherContext>;

// Bumps runs on every start, so a restart can be counted, then polls: a terminate request takes
// precedence over the finish value checked in the same pass.
void ProbeWorker(ProbeContext& c) {
  c.runs.fetch_add(1);
  c.status.store(kStatusTesting);
  for (;;) {
    if (c.terminate_requested()) {
      FinishTestTerminated(&c);
      return;
    }
    int f = c.finish.load();
    if (f == kStatusComplete) {
      c.results = true;
      FinishTestComplete(&c);
      return;
    }
    if (f == kStatusFailed) {
      FinishTestFailed(&c, kErrServerUnreachable);
      return;
    }
    std::this_thread::yield();
  }
}

// The reset step puts status back to initialising before each run, which the result gate treats as
// running.
int StartProbe(TestHandle h, int wait) {
  return Probe::Start(
      h, wait, [](ProbeContext& c) { c.status.store(kStatusInitialising); }, ProbeWorker);
}

int ProbePercent(ProbeContext& c) {
  return c.progress.load();
}

class TestFamilyTest : public ::testing::Test {
 protected:
  // A fresh 65536-byte buffer also resets the report marks to 0, so Log() returns everything this
  // test wrote.
  void SetUp() override { ASSERT_EQ(LogInit(1 << 16), 0); }
  // Runs even when an assertion ends a test early, so a forced thread failure never leaks into the
  // next test.
  void TearDown() override { SetThreadStartFailureForTesting(false); }

  // GetText moves the report end to the current fill level first, so the text includes the latest
  // writes.
  static std::string Log() {
    std::string text;
    LogGetText(&text);
    return text;
  }
};

// Every shared operation answers -3 for a handle that is not a live one of its kind, without
// touching it; a status query then also writes status 0.
TEST_F(TestFamilyTest, BadHandlesGiveInvalidHandleEverywhere) {
  TestHandle freed = nullptr;
  ASSERT_EQ(Probe::Create(&freed, -1, [](ProbeContext&) {}), 0);
  ASSERT_EQ(Probe::Destroy(freed), 0);
  TestHandle other = nullptr;
  ASSERT_EQ(Other::Create(&other, -1, [](OtherContext&) {}), 0);
  int local = 0;

  // Covers null, a destroyed probe, a live handle of the other family and an address that was
  // never registered.
  for (TestHandle bad : {TestHandle(nullptr), freed, other, TestHandle(&local)}) {
    int32_t status = 77;
    EXPECT_EQ(Probe::GetStatus(bad, &status), kErrInvalidHandle);
    EXPECT_EQ(status, 0);
    int32_t percent = 55;
    EXPECT_EQ(Probe::GetProgress(bad, &percent, ProbePercent), kErrInvalidHandle);
    // GetProgress, unlike GetStatus, leaves the output untouched on a bad handle.
    EXPECT_EQ(percent, 55);
    ProbeContext* c = nullptr;
    EXPECT_EQ(Probe::ResultGate(bad, &c), kErrInvalidHandle);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(StartProbe(bad, 0), kErrInvalidHandle);
    EXPECT_EQ(Probe::Terminate(bad), kErrInvalidHandle);
    EXPECT_EQ(Probe::Destroy(bad), kErrInvalidHandle);
  }
  // find and rfind agree only when the text occurs once, from the single real Destroy above.
  EXPECT_EQ(Log().find("Terminating Test"), Log().rfind("Terminating Test"))
      << "only the one real destroy terminates";
  EXPECT_EQ(Other::Destroy(other), 0);
}

TEST_F(TestFamilyTest, CreateWritesNullFirstAndAppliesEcho) {
  // A non-null sentinel shows that Create clears *out even when init refuses.
  TestHandle h = reinterpret_cast<TestHandle>(0x1234);
  EXPECT_EQ(Probe::Create(&h, -1, [](ProbeContext&) { return kErrInvalidParameter; }),
            kErrInvalidParameter);
  EXPECT_EQ(h, nullptr);

  // Echo 0 is stored in the context as given; -1 in the other calls keeps the engine-wide echo
  // setting.
  ASSERT_EQ(Probe::Create(&h, 0, [](ProbeContext& c) { c.progress = 3; }), 0);
  ASSERT_NE(h, nullptr);
  int32_t status = 0;
  EXPECT_EQ(Probe::GetStatus(h, &status), 0);
  EXPECT_EQ(status, kStatusInitialising);
  EXPECT_EQ(Probe::Find(h)->echo, 0);
  EXPECT_EQ(Probe::Find(h)->magic.load(), ProbeContext::kMagic);
  // A handle of one family is foreign to another.
  EXPECT_EQ(Other::Find(h), nullptr);
  EXPECT_EQ(Probe::Destroy(h), 0);
}

TEST_F(TestFamilyTest, RunToCompletionThenRestart) {
  TestHandle h = nullptr;
  ASSERT_EQ(Probe::Create(&h, -1, [](ProbeContext&) {}), 0);
  ProbeContext* c = Probe::Find(h);
  ProbeContext* out = nullptr;
  EXPECT_EQ(Probe::ResultGate(h, &out), kErrBusy) << "status 1 counts as running";

  c->finish = kStatusComplete;
  ASSERT_EQ(StartProbe(h, 1), 0);  // wait: returns after the worker ended
  EXPECT_EQ(c->running.load(), 0);
  int32_t status = 0;
  Probe::GetStatus(h, &status);
  EXPECT_EQ(status, kStatusComplete);
  EXPECT_EQ(Probe::ResultGate(h, &out), 0);
  EXPECT_EQ(out, c);

  // A context can be started again once it ended.
  c->finish = 0;
  ASSERT_EQ(StartProbe(h, 0), 0);
  while (c->status.load() != kStatusTesting) std::this_thread::yield();
  EXPECT_EQ(Probe::ResultGate(h, &out), kErrBusy);
  // Start refuses while the running flag is set, without touching the context.
  EXPECT_EQ(StartProbe(h, 0), kErrBusy) << "a running test keeps its one worker";
  c->finish = kStatusComplete;
  WaitWhileRunning(&c->running);
  // One run per successful start; the refused start added none.
  EXPECT_EQ(c->runs.load(), 2);
  EXPECT_EQ(Probe::Destroy(h), 0);
}

TEST_F(TestFamilyTest, FailureRecordsErrorForGettersAndProgress) {
  TestHandle h = nullptr;
  ASSERT_EQ(Probe::Create(&h, -1, [](ProbeContext&) {}), 0);
  ProbeContext* c = Probe::Find(h);
  // 250 is above the cap, so the progress reported is 100.
  c->progress = 250;
  int32_t percent = 0;
  EXPECT_EQ(Probe::GetProgress(h, &percent, ProbePercent), 0);
  EXPECT_EQ(percent, 100);
  c->finish = kStatusFailed;
  ASSERT_EQ(StartProbe(h, 1), 0);
  // FinishTestFailed writes the last-error cell as well as the context's own error.
  EXPECT_EQ(GetLastTestError(), kErrServerUnreachable);
  EXPECT_EQ(Probe::ResultGate(h, nullptr), kErrServerUnreachable);
  EXPECT_EQ(Probe::GetProgress(h, &percent, ProbePercent), kErrServerUnreachable);
  EXPECT_EQ(Probe::Destroy(h), 0);
}

TEST_F(TestFamilyTest, TerminateStopsTheWorkerAndLogs) {
  TestHandle h = nullptr;
  ASSERT_EQ(Probe::Create(&h, -1, [](ProbeContext&) {}), 0);
  ProbeContext* c = Probe::Find(h);
  ASSERT_EQ(StartProbe(h, 0), 0);
  ASSERT_EQ(Probe::Terminate(h), 0);
  EXPECT_EQ(c->running.load(), 0);
  EXPECT_EQ(c->status.load(), kStatusTerminated);
  EXPECT_EQ(c->error.load(), kErrTerminated);
  EXPECT_EQ(GetLastTestError(), kErrTerminated);
  // A terminated test is neither running nor failed, and results was never set, so the gate
  // reaches the no-data check.
  EXPECT_EQ(Probe::ResultGate(h, nullptr), kErrNoData);
  std::string log = Log();
  size_t a = log.find("Terminating Test\n");
  size_t b = log.find("Test Terminated\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // Terminating an ended test returns at once.
  EXPECT_EQ(Probe::Terminate(h), 0);
  EXPECT_EQ(Probe::Destroy(h), 0);
}

TEST_F(TestFamilyTest, DestroyWhileRunningTerminatesFirst) {
  TestHandle h = nullptr;
  ASSERT_EQ(Probe::Create(&h, -1, [](ProbeContext&) {}), 0);
  ASSERT_EQ(StartProbe(h, 0), 0);
  EXPECT_EQ(Probe::Destroy(h), 0);
  // The registry is checked before the pointer is read, so the freed address is rejected without
  // touching it.
  EXPECT_EQ(Probe::Find(h), nullptr);
  EXPECT_EQ(Probe::Destroy(h), kErrInvalidHandle);
}

TEST_F(TestFamilyTest, ThreadStartFailure) {
  TestHandle h = nullptr;
  ASSERT_EQ(Probe::Create(&h, -1, [](ProbeContext&) {}), 0);
  // Forces StartTestThread to fail, so Start takes its status-8 path with the thread-start error.
  SetThreadStartFailureForTesting(true);
  EXPECT_EQ(StartProbe(h, 1), kErrThreadStart);
  ProbeContext* c = Probe::Find(h);
  EXPECT_EQ(c->status.load(), kStatusFailed);
  EXPECT_EQ(c->running.load(), 0);
  EXPECT_EQ(GetLastTestError(), kErrThreadStart);
  EXPECT_EQ(Probe::ResultGate(h, nullptr), kErrThreadStart);
  // The thread starter is expected to log this line when it fails.
  EXPECT_NE(Log().find("StartThread failed\n"), std::string::npos);
  SetThreadStartFailureForTesting(false);
  EXPECT_EQ(Probe::Destroy(h), 0);
}

TEST_F(TestFamilyTest, StartTestThreadWithoutContext) {
  WorkerThread slot;
  std::atomic<int> ran{0};
  // A null running pointer is accepted; without wait the job runs on its own and Join waits for
  // it.
  ASSERT_TRUE(StartTestThread(
      &slot, nullptr, [&] { ran = 1; }, false));
  slot.Join();
  EXPECT_EQ(ran.load(), 1);
  std::atomic<int32_t> running{0};
  // With wait set the call returns only after the job ran and the running flag went back to 0.
  ASSERT_TRUE(StartTestThread(
      &slot, &running, [&] { ran = 2; }, true));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace zorvi::engine
