/*
 * Tests the run sequence through ScriptedTest, a wrapper that replays a script of steps, each held
 * for a set number of GetStatus calls. The fixture resets agent state and the engine's last error,
 * installs a fake clock whose slept time the tests read, and collects every page message in
 * SentMessages. The tests check the status-to-message mapping, the step codes, the once-a-second
 * progress repeat, failure and termination, sid and server parsing, and the report-id and audit
 * messages.
 */
#include "agent/run_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent_state.h"
#include "agent/agent_test_support.h"
#include "agent/varn_test_instance.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "testing/fake_clock.h"

namespace zorvi::agent {
namespace {

using V = std::vector<std::string>;

// A step's status and progress are answered for rounds consecutive rounds; last_error is stored on
// its first round only.
struct Step {
  int status;
  int progress;
  int rounds;
  int last_error = 0;  // stored as the engine's last error when the step begins
};

// A wrapper driven by a script of (status, progress, rounds) steps.
class ScriptedTest : public CVarnTest {
 public:
  ScriptedTest(const TestRequest& r, std::vector<Step> script, int init_result = 0)
      : CVarnTest(r), script_(std::move(script)), init_result_(init_result) {}

  int InitTest(const std::string& sid) override {
    sid_seen = sid;
    return init_result_;
  }
  int StartTest() override { return start_result; }
  // RunTest calls this before GetStatus in each round, so it reads the same step GetStatus returns
  // and records the step code set by the previous round.
  int GetProgress() override {
    step_codes.push_back(CurrentStepCode());
    return Current().progress;
  }
  // s refers to the step before any advance, so the step's status is returned on its last round
  // too; the final step is never left, so a script must end in a status that ends the run.
  int GetStatus() override {
    const Step& s = Current();
    if (round_ == 0 && s.last_error != 0) engine::SetLastTestError(s.last_error);
    if (++round_ >= s.rounds && index_ + 1 < script_.size()) {
      ++index_;
      round_ = 0;
    }
    return s.status;
  }
  void TestComplete() override {
    ++completed;
    SendToPage("complete");
  }
  std::string GetStartText() override { return "start-text"; }

  std::string sid_seen;
  int start_result = 0;
  int completed = 0;
  V step_codes;

 private:
  const Step& Current() const { return script_[index_]; }
  std::vector<Step> script_;
  int init_result_;
  size_t index_ = 0;
  int round_ = 0;
};

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentStateForTesting();
    engine::SetLastTestError(0);
  }
  TestRequest Request(const std::string& params = "testto=127.0.0.1") {
    return TestRequest{&instance_, "!!010100000012020000" + params, 1, 21};
  }
  V Sent() { return sent_.Messages(); }

  testing::ScopedFakeClock clock_;
  SentMessages sent_;
  VarnTestInstance instance_{sent_.Router()};
};

TEST_F(RunSequenceTest, FailedInitOrStartSendsNothing) {
  // A nonzero InitTest or StartTest result is returned before the start message, so neither
  // wrapper sends anything or completes.
  ScriptedTest t(Request(), {{engine::kStatusComplete, 0, 1}}, -15);
  EXPECT_EQ(t.RunTest("sid"), -15);
  ScriptedTest u(Request(), {{engine::kStatusComplete, 0, 1}});
  u.start_result = -4;
  EXPECT_EQ(u.RunTest("sid"), -4);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(t.completed + u.completed, 0);
}

// Connecting for 3 rounds sends its message 3 times; 10 then 20 percent are each new text;
// Processing sends nothing; SendingReport sends 95 twice. The 9 rounds before Complete each sleep
// 2 ms because ScriptedTest keeps the default of not notifying.
TEST_F(RunSequenceTest, StatusesTwoFourSixSeven) {
  ScriptedTest t(Request(), {{engine::kStatusConnecting, 0, 3},
                             {engine::kStatusTesting, 10, 1},
                             {engine::kStatusTesting, 20, 1},
                             {engine::kStatusProcessing, 20, 2},
                             {engine::kStatusSendingReport, 20, 2},
                             {engine::kStatusComplete, 100, 1}});
  EXPECT_EQ(t.RunTest("sid"), 0);
  EXPECT_EQ(Sent(),
            (V{"%%010100010100020000start-text", "%%010100010200000000", "%%010100010200000000",
               "%%010100010200000000", "%%010100010401020023010", "%%010100010401020023020",
               "%%010100010401020023095", "%%010100010401020023095", "complete"}));
  EXPECT_EQ(t.completed, 1);
  EXPECT_EQ(CurrentStepCode(), "07");
  EXPECT_NE(std::find(t.step_codes.begin(), t.step_codes.end(), "04"), t.step_codes.end());
  EXPECT_NE(std::find(t.step_codes.begin(), t.step_codes.end(), "06"), t.step_codes.end());
  // One round every 2 ms.
  EXPECT_EQ(clock_->slept_ms(), 2u * 9);
}

// The first 37 is sent at once and then repeated about once per elapsed second of the five, so
// five or six messages are accepted.
TEST_F(RunSequenceTest, UnchangedProgressRepeatsAboutOnceASecond) {
  // 2500 rounds of 2 ms at 37 %: five seconds.
  ScriptedTest t(Request(), {{engine::kStatusTesting, 37, 2500}, {engine::kStatusComplete, 37, 1}});
  t.RunTest("sid");
  V progress;
  for (const std::string& m : Sent()) {
    if (m.rfind("%%010100010401020023", 0) == 0) progress.push_back(m);
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "%%010100010401020023037");
  EXPECT_GE(progress.size(), 5u);
  EXPECT_LE(progress.size(), 6u);
}

// Expected messages are the start, the connecting message, the engine's error text and "complete".
// The error message reads GetLastTestError after GetStatus has stored the step's error.
TEST_F(RunSequenceTest, FailureSendsTheEngineErrorThenCompletes) {
  ScriptedTest t(Request(), {{engine::kStatusConnecting, 0, 1},
                             {engine::kStatusFailed, 0, 1, engine::kErrServerUnreachable}});
  t.RunTest("sid");
  V sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2],
            "%%010100040001020000The test server cannot be reached. This could be down to a loss "
            "of Internet/Network connectivity. Please contact the test provider and report the "
            "issue.");
  EXPECT_EQ(sent[3], "complete");
  EXPECT_EQ(CurrentStepCode(), "08");
}

// Starting from "13" shows that each final status writes its own step code, while neither status
// calls TestComplete.
TEST_F(RunSequenceTest, TerminatedAndInvalidSendNothing) {
  struct Case {
    int status;
    const char* step;
  } cases[] = {{engine::kStatusTerminated, "09"}, {0, "00"}};
  for (const Case& c : cases) {
    sent_.Clear();
    SetCurrentStepCode("13");
    ScriptedTest t(Request(), {{c.status, 0, 1}});
    t.RunTest("sid");
    EXPECT_EQ(Sent(), V{"%%010100010100020000start-text"}) << c.status;
    EXPECT_EQ(t.completed, 0);
    EXPECT_EQ(CurrentStepCode(), c.step);
  }
}

// Run goes through the request message: a "*" before the sid is dropped, a missing sid gives
// "Zorvi", and a missing testto keeps the default server.
TEST_F(RunSequenceTest, SidAndServerFromTheMessage) {
  struct Case {
    std::string params;
    std::string sid;
    std::string server;
  } cases[] = {
      {"sid=*abc&testto=127.0.0.1", "abc", "127.0.0.1"},
      {"testto=127.0.0.2:8080", "Zorvi", "127.0.0.2:8080"},
      {"sid=plain&dur=1", "plain", kDefaultTestServer},
  };
  for (const Case& c : cases) {
    ScriptedTest t(Request(c.params), {{engine::kStatusTerminated, 0, 1}});
    t.Run();
    EXPECT_EQ(t.sid_seen, c.sid);
    EXPECT_EQ(t.sid(), c.sid);
    EXPECT_EQ(t.test_server(), c.server);
  }
}

// The request sets a proxy flag, so the group form ends in pxy=1; a group id of -1 switches to the
// lead form.
TEST_F(RunSequenceTest, CompletionMessages) {
  ScriptedTest t(Request(), {{engine::kStatusComplete, 0, 1}});
  t.ReportIdMessage(12, 34, "--");
  t.ReportIdMessage(12, -1, "WiFi");
  t.ReportIdMessage(-1, -1, "WiFi", "02");
  EXPECT_EQ(Sent(), (V{"%%030100012001020000repid=12&gid=34&ct=--&pxy=1",
                       "%%030100012001020000&repid=12", "%%020100012001020000&repid=-1"}));
  sent_.Clear();
  ASSERT_EQ(engine::LogInit(1000), 0);
  t.AuditMessage();
  EXPECT_TRUE(Sent().empty()) << "an empty log sends no audit";
  engine::LogWrite("line one\n");
  t.AuditMessage();
  EXPECT_EQ(Sent(), V{"%%010100015001020000&ad=line one\n"});
}

}  // namespace
}  // namespace zorvi::agent
