/*
 * Drives VarnTestInstance through HandlePageMessage with requests built by PageRequest, then
 * checks three things: what it routes through the SentMessages router, which TestRequests reach
 * the wrapper factory, and the per-connection records it keeps. The RecordingTest wrapper copies
 * each request it is built from into the fixture's seen_ list. Every test starts from reset agent
 * state. Time is driven by a scoped fake clock, so expiry and delays need no real waiting. Tests
 * that start a test request call JoinWorkers before reading seen_ or the sent messages, so the
 * work the request started has finished.
 */
#include "agent/varn_test_instance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_state.h"
#include "agent/agent_test_support.h"
#include "agent/run_sequence.h"
#include "platform/agent_log.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zorvi::agent {
namespace {

using V = std::vector<std::string>;

// A wrapper that only records that it ran and which request it got.
class RecordingTest : public CVarnTest {
 public:
  // The request is recorded when the factory builds the wrapper, so seen_ gains one entry per
  // built wrapper whether or not it later runs.
  explicit RecordingTest(const TestRequest& r, std::vector<TestRequest>* seen) : CVarnTest(r) {
    seen->push_back(r);
  }
  // The tests below look only at seen_ and the sent messages, never at what these return values
  // lead to.
  int InitTest(const std::string&) override { return -15; }
  int StartTest() override { return 0; }
  int GetProgress() override { return 0; }
  int GetStatus() override { return 0; }
  void TestComplete() override {}
};

class InstanceTest : public ::testing::Test {
 protected:
  // Clears shared agent state, such as the codes CurrentCodes reports, so one test's messages
  // cannot change the next test's expectations.
  void SetUp() override { ResetAgentStateForTesting(); }

  // One type, "route" with code "03". The factory captures this, so every wrapper built through it
  // appends its request to seen_.
  TestRegistry RouteOnly() {
    TestRegistry reg;
    reg.Register("route", "03", [this](const TestRequest& r) {
      return std::make_unique<RecordingTest>(r, &seen_);
    });
    return reg;
  }

  // Sleeps are only added to slept_ms, and AdvanceSeconds moves time at once, which lets the delay
  // and expiry tests run without waiting.
  testing::ScopedFakeClock clock_;
  SentMessages sent_;
  std::vector<TestRequest> seen_;
};

// A type 08 state query is answered before any test. After a type 12 request with testtype=route,
// the factory is called once for socket 5, and the next state query gets a different answer.
TEST_F(InstanceTest, StateQueryBeforeAndAfterATestStarts) {
  VarnTestInstance instance(sent_.Router(), RouteOnly());
  instance.HandlePageMessage(5, PageRequest("08", 0, ""));
  EXPECT_EQ(sent_.Routed(), V{"Skt=5>%%0101001100080200000000"});
  instance.HandlePageMessage(5, PageRequest("12", 0, "testtype=route&testto=127.0.0.1"));
  instance.JoinWorkers();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].socket_id, 5);
  // rfind with position 0 only matches at the start, so this checks that the stored message begins
  // at "!!".
  EXPECT_EQ(seen_[0].message.rfind("!!", 0), 0u);
  sent_.Clear();
  instance.HandlePageMessage(5, PageRequest("08", 0, ""));
  EXPECT_EQ(sent_.Messages(), V{"%%0101001100080200000313"});
}

// The registry lookup is case-sensitive, so "Route", an unknown name and a missing testtype all
// take the same path: three messages to the connection and no wrapper built.
TEST_F(InstanceTest, UnknownOrWronglyCasedTestTypeGivesThreeClosingMessages) {
  VarnTestInstance instance(sent_.Router(), RouteOnly());
  for (const char* params : {"testtype=Route", "testtype=nosuch", "dur=10"}) {
    sent_.Clear();
    instance.HandlePageMessage(3, PageRequest("12", 0, params));
    instance.JoinWorkers();
    EXPECT_EQ(sent_.Routed(), (V{"Skt=3>%%010100010201020000", "Skt=3>%%010100010701020000",
                                 "Skt=3>%%010100012001020000"}))
        << params;
  }
  EXPECT_TRUE(seen_.empty());
}

// Type 14 sleeps field1 milliseconds, then echoes field2. Here 500 is added to the clock's slept
// total before the reply appears.
TEST_F(InstanceTest, DelayedEchoAnswersAfterItsDelay) {
  VarnTestInstance instance(sent_.Router());
  const uint64_t before = clock_->slept_ms();
  instance.HandlePageMessage(4, PageRequest("14", 0, "500", "42"));
  EXPECT_EQ(clock_->slept_ms() - before, 500u);
  EXPECT_EQ(sent_.Messages(), V{"%%01010011001402000042"});
  sent_.Clear();
  instance.HandlePageMessage(4, PageRequest("14", 0, "abc", "7"));
  EXPECT_EQ(sent_.Messages(), V{"%%0101001100140200007"}) << "a delay that is no number: at once";
}

// Type 99 answers with the agent's version text, routed to the asking socket.
TEST_F(InstanceTest, VersionQuery) {
  VarnTestInstance instance(sent_.Router());
  instance.HandlePageMessage(9, PageRequest("99", 0, ""));
  EXPECT_EQ(sent_.Routed(), V{"Skt=9>%%0101000999010200005.46"});
}

// Type 10 sends nothing; it chooses the record's server and sets the current codes to "0010". An
// mh value wins over both fields; otherwise a field1 of "*" takes dh from field2, and a named
// field1 is used as it stands.
TEST_F(InstanceTest, ServerSelection) {
  VarnTestInstance instance(sent_.Router());
  struct Case {
    std::string field1, field2, want;
  } cases[] = {
      {"*", "dh=srv:8080", "srv:8080"},
      {"*", "dh=srv:8080&mh=other", "other"},
      {"host1", "dh=srv:8080", "host1"},
      {"host1", "mh=mgr:81", "mgr:81"},
  };
  for (const Case& c : cases) {
    instance.HandlePageMessage(6, PageRequest("10", 0, c.field1, c.field2));
    ASSERT_TRUE(instance.records().Find(6).has_value());
    EXPECT_EQ(instance.records().Find(6)->server, c.want) << c.field1 << " " << c.field2;
    EXPECT_EQ(CurrentCodes(), "0010");
  }
  EXPECT_TRUE(sent_.Routed().empty());
}

// Type 13 sends test.txt from the working directory byte for byte, newline included, and sends
// nothing when the file is absent. The test switches to a temporary directory and switches back at
// the end.
TEST_F(InstanceTest, PreparedTestText) {
  testing::TempDir dir;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  VarnTestInstance instance(sent_.Router());
  instance.HandlePageMessage(2, PageRequest("13", 0, ""));
  EXPECT_TRUE(sent_.Routed().empty()) << "no test.txt: nothing";
  ASSERT_TRUE(testing::WriteFileBytes("test.txt", "%%010100010401020023050\nsecond line"));
  instance.HandlePageMessage(2, PageRequest("13", 0, ""));
  EXPECT_EQ(sent_.Messages(), V{"%%010100010401020023050\nsecond line"});
  std::filesystem::current_path(cwd);
}

// After 181 seconds of silence, a message on another connection prunes record 11. The next message
// from 11 starts a fresh record with an empty server.
TEST_F(InstanceTest, SilentConnectionLosesItsRecord) {
  VarnTestInstance instance(sent_.Router());
  instance.HandlePageMessage(11, PageRequest("10", 0, "host1", "x=1"));
  EXPECT_EQ(instance.records().Find(11)->server, "host1");
  clock_->AdvanceSeconds(181);
  instance.HandlePageMessage(12, PageRequest("99", 0, ""));  // another page prunes
  EXPECT_FALSE(instance.records().Find(11).has_value());
  instance.HandlePageMessage(11, PageRequest("99", 0, ""));
  EXPECT_EQ(instance.records().Find(11)->server, "");
}

// Logging is sent to a temporary file so the drop reasons can be checked. None of these messages
// gets an answer or builds a wrapper.
TEST_F(InstanceTest, MalformedMessagesAreDropped) {
  testing::TempDir dir;
  const std::string previous_log = platform::AgentLogPath();
  const bool log_was_on = platform::AgentLogEnabled();
  platform::SetAgentLogPathForTesting(dir.File("log.txt"));
  platform::SetAgentLogEnabled(true);
  VarnTestInstance instance(sent_.Router(), RouteOnly());
  const std::string bad[] = {
      "no marker",
      "!!0101",                // short header
      "!!0101000abc99000000",  // letters in the code
      "!!010100000012900000testtype=route",
      "!!010100000012020999testtype=route",
      std::string("!!0101000000\0\0"
                  "000000",
                  20),
      "!!010100000077000000",  // unknown type: nothing
  };
  // Connection 1 keeps a record even though every one of its messages is dropped. That is why
  // records().size() is 1 below.
  for (const std::string& m : bad) instance.HandlePageMessage(1, m);
  // Ids below 1 belong to no connection: even a good request is not answered.
  for (const int id : {0, -1}) instance.HandlePageMessage(id, "!!010100000099000000");
  instance.JoinWorkers();
  // The log settings are restored before the checks, so later tests log as they did before this
  // one.
  platform::SetAgentLogEnabled(log_was_on);
  platform::SetAgentLogPathForTesting(previous_log);
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(sent_.Routed().empty());
  EXPECT_EQ(instance.records().size(), 1u) << "only connection 1 has a record";
  const std::string log = testing::ReadFileBytes(dir.File("log.txt"));
  EXPECT_NE(log.find("\nMessage = Skt=1>no marker\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Page message dropped (header digits expected)\n"), std::string::npos);
  EXPECT_NE(log.find("\nHandle Message = !!010100000099000000 without WebSocket\n"
                     "\nHandle Message = !!010100000099000000 without WebSocket\n"),
            std::string::npos)
      << log;
}

// What a page settles in its version exchange is its own: another page's test shows version 0
// in its audit header until that page has asked for the version itself. It lasts as long as
// the connection, silences included, and goes with it.
TEST_F(InstanceTest, AVersionSettledByOnePageIsThatPagesAlone) {
  // Three route requests share one message whose sid is "*s1". Each TestRequest carries the
  // version number of the connection that sent it.
  VarnTestInstance instance(sent_.Router(), RouteOnly());
  const std::string test = "testtype=route&testto=127.0.0.1&sid=*s1";
  // Code 249 with range 540–560 settles version 546 for connection 1 only.
  instance.HandlePageMessage(1, PageRequest("09", 249, "540", "560"));
  // Page 2 has had no version exchange, so its request carries 0.
  instance.HandlePageMessage(2, PageRequest("12", 0, test));
  instance.JoinWorkers();
  instance.HandlePageMessage(1, PageRequest("12", 0, test));
  instance.JoinWorkers();
  // Page 1 is silent for longer than its record lives; its version stays.
  clock_->AdvanceSeconds(181);
  // Type 99 on connection 3 triggers pruning; connection 1's record goes, but its version
  // survives.
  instance.HandlePageMessage(3, PageRequest("99", 0, ""));  // prunes the silent records
  ASSERT_FALSE(instance.records().Find(1).has_value());
  instance.HandlePageMessage(1, PageRequest("12", 0, test));
  instance.JoinWorkers();
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].socket_id, 2);
  EXPECT_EQ(seen_[0].version_number, 0) << "page 2 never asked for the version";
  EXPECT_EQ(seen_[1].socket_id, 1);
  EXPECT_EQ(seen_[1].version_number, 546);
  EXPECT_EQ(seen_[2].version_number, 546) << "silence does not undo the exchange";
  // The leading '*' of the sid is removed when the request is built.
  for (const TestRequest& r : seen_) {
    EXPECT_EQ(r.test_type, "route");
    EXPECT_EQ(r.test_server, "127.0.0.1");
    EXPECT_EQ(r.sid, "s1");
  }
  // Closing the connection drops its version, so Version(1) falls back to a number of 0.
  instance.ConnectionClosed(1);
  EXPECT_EQ(instance.records().Version(1).number, 0) << "the connection took it along";
}

// Type 11 passes field2 unchanged to the handler, together with the asking connection's record.
TEST_F(InstanceTest, FileRequestsGoToTheirHandler) {
  VarnTestInstance instance(sent_.Router());
  std::string got;
  int got_socket = 0;
  instance.SetFileRequestHandler(
      [&](VarnTestInstance&, const ConnectionRecord& r, const std::string& request) {
        got = request;
        got_socket = r.socket_id;
      });
  instance.HandlePageMessage(8, PageRequest("11", 0, "x", "file=/a.txt&title=t"));
  EXPECT_EQ(got, "file=/a.txt&title=t");
  EXPECT_EQ(got_socket, 8);
}

// Only connection 3 names the log server, so only its reply reaches the uploader, with its
// "Skt=3>" prefix. Both replies are still routed as usual.
TEST_F(InstanceTest, MessagesToTheLogServerAreUploadedToo) {
  VarnTestInstance instance(sent_.Router());
  V uploaded;
  instance.SetLogUploader("logs.example:80", [&](const ConnectionRecord&, const std::string& t) {
    uploaded.push_back(t);
  });
  instance.HandlePageMessage(3, PageRequest("10", 0, "logs.example:80", "x=1"));
  instance.HandlePageMessage(3, PageRequest("99", 0, ""));
  instance.HandlePageMessage(4, PageRequest("99", 0, ""));
  EXPECT_EQ(uploaded, V{"Skt=3>%%0101000999010200005.46"});
  EXPECT_EQ(sent_.Routed().size(), 2u);
}

}  // namespace
}  // namespace zorvi::agent
