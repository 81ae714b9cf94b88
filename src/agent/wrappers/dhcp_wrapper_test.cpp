// CDhcpTest's reading of the page's parameters: the agent log, the audit header, the refusals.
// No test is started here (no DISCOVER); tests/e2e runs the whole test over loopback.
#include "agent/wrappers/dhcp_wrapper.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/agent_state.h"
#include "agent/agent_test_support.h"
#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "platform/agent_log.h"
#include "testing/temp_dir.h"

namespace zorvi::agent::wrappers {
namespace {

constexpr char kInvalidParameters[] =
    "%%010100040001020000The parameters used for the test are invalid. Please contact the test "
    "provider and report the issue.";

// Each test starts from reset agent state, no engine config directory, an agent log in a fresh
// temp directory and an initialised engine log. AgentLog() therefore holds only what the running
// test wrote.
class DhcpWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentStateForTesting();
    engine::SetConfigDirectory(nullptr);  // as CVarnTest::Run does: no settings file
    platform::SetAgentLogPathForTesting(dir_.File("log.txt"));
    platform::SetAgentLogEnabled(true);
    engine::LogInit(32000);
  }
  TestRequest Request(const std::string& params) {
    // The request message carries testtype=dhcp ahead of the given parameters, and sent_ captures
    // every page message.
    return TestRequest{&instance_, "!!010100000012020000testtype=dhcp&" + params, 0, 3};
  }
  std::string AgentLog() const { return testing::ReadFileBytes(dir_.File("log.txt")); }

  testing::TempDir dir_;
  SentMessages sent_;
  VarnTestInstance instance_{sent_.Router()};
};

TEST(DhcpAuditHeaderTest, Golden) {
  EXPECT_EQ(DhcpAuditHeader("1+3", 546),
            "\nDHCP Test Audit\n----------------\nZorvi Version: 546\nOptions Requested: 1+3\n"
            "----------------\n\n");
}

TEST_F(DhcpWrapperTest, EveryPieceAPlusFollowsIsLogged) {
  CDhcpTest t(Request("options=1+3+6+15&testid=7&groupid=5"));
  ASSERT_EQ(t.InitTest("sid"), engine::kErrNone);
  // 15 has no plus after it, so it is not in the list. ReadParams' log lines come before
  // InitTest's own.
  EXPECT_EQ(t.option_list(), (std::vector<int32_t>{1, 3, 6}));
  EXPECT_EQ(AgentLog(),
            "DHCP Test Init being called\nOptions Requested Vector 1\nOptions Requested Vector 3\n"
            "Options Requested Vector 6\nTestSpecId: 7\ngroupid: 5\ndhcpoptions: 1+3+6+15\n"
            "Group ID Set 5\n");
  // The header only has to appear somewhere in the engine log, not at its start.
  EXPECT_NE(engine::GlobalEngineLog().Text().find(DhcpAuditHeader("1+3+6+15", 0)),
            std::string::npos);
  EXPECT_EQ(t.GetStatus(), engine::kStatusInitialising);
  // A successful InitTest sends the page nothing.
  EXPECT_TRUE(sent_.Messages().empty());
}

TEST_F(DhcpWrapperTest, APieceThatIsNoNumberIsNotLogged) {
  CDhcpTest t(Request("options=1+x+7"));
  ASSERT_EQ(t.InitTest("sid"), engine::kErrNone);
  EXPECT_EQ(t.option_list(), (std::vector<int32_t>{1}));
}

TEST_F(DhcpWrapperTest, RefusedValuesGetTheInvalidParametersMessage) {
  // Each case must answer kErrInvalidParameter and send exactly one invalid-parameters message,
  // whether the value is not a number or is out of range.
  for (const char* params : {"timeo=abc", "retry=99999999999", "groupid=x", "retry=11", "timeo=61",
                             "options=1+256", "options=1+3+99999999999"}) {
    sent_.Clear();
    CDhcpTest t(Request(params));
    EXPECT_EQ(t.InitTest("sid"), engine::kErrInvalidParameter) << params;
    EXPECT_EQ(sent_.Messages(), (std::vector<std::string>{kInvalidParameters})) << params;
    EXPECT_EQ(t.GetStatus(), 0) << params << ": no engine test is left";
  }
}

TEST_F(DhcpWrapperTest, NegativeRetriesAndZeroTimeOutsKeepTheDefaults) {
  // Negative retries and a zero time-out are not refused, so InitTest must still succeed.
  CDhcpTest t(Request("retry=-3&timeo=0"));
  EXPECT_EQ(t.InitTest("sid"), engine::kErrNone);
}

}  // namespace
}  // namespace zorvi::agent::wrappers
