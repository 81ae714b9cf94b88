#include "engine/report/report_header.h"

#include <gtest/gtest.h>

#include "engine/connection_type.h"
#include "engine/engine_config.h"
#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

class ReportHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::FreshReportState(); }
  // The connection type is process-wide, so it is cleared for later tests.
  void TearDown() override { SetConnectionType(""); }
};

struct HeaderCase {
  const char* name;
  const char* connection;
  bool with_options;
  // Read only when with_options is set.
  ReportOptions options;
  int32_t test_spec_id, test_id, proxy;
  const char* sid;
  const char* golden;
};

TEST_F(ReportHeaderTest, GoldenTable) {
  const HeaderCase cases[] = {
      {"proxy y, connection, test id",
       "WiFi",
       false,
       {},
       5,
       77,
       1,
       "abc",
       "plugin=speed&src=act&ip=10.0.0.1&pxy=y&testto=server.test:8080&testspecid=5&sid=abc"
       "&connection=WiFi&testid=77"},
      {"proxy n, no connection, test id 0",
       "",
       false,
       {},
       5,
       0,
       0,
       "abc",
       "plugin=speed&src=act&ip=10.0.0.1&pxy=n&testto=server.test:8080&testspecid=5&sid=abc"},
      {"options win over the arguments and add fields",
       "",
       true,
       {9, 3, 1, {"a=1", "b=x y"}},
       5,
       77,
       0,
       "abc",
       "plugin=speed&src=act&ip=10.0.0.1&pxy=y&testto=server.test:8080&testspecid=3&sid=abc"
       "&testid=9&a=1&b=x y"},
      {"options with test id 0 and no proxy",
       "Ethernet",
       true,
       {0, 0, 0, {}},
       5,
       77,
       1,
       "abc",
       "plugin=speed&src=act&ip=10.0.0.1&pxy=n&testto=server.test:8080&testspecid=0&sid=abc"
       "&connection=Ethernet"},
      {"no sid: the default one",
       "",
       false,
       {},
       -2,
       0,
       0,
       nullptr,
       "plugin=speed&src=act&ip=10.0.0.1&pxy=n&testto=server.test:8080&testspecid=-2&sid=rta."},
  };
  for (const HeaderCase& c : cases) {
    SetConnectionType(c.connection);
    // "prefix|" is 7 bytes, so the return is checked against out.size() - 7 to show that only
    // appended bytes are counted.
    std::string out = "prefix|";
    // With options {9, 3, 1, ...} the golden shows testid=9, testspecid=3 and pxy=y winning over
    // the arguments 77, 5 and 0.
    int n = BuildReportHeader(&out, c.with_options ? &c.options : nullptr, "speed",
                              "server.test:8080", c.test_spec_id, c.test_id, c.sid, c.proxy);
    EXPECT_EQ(out, std::string("prefix|") + c.golden) << c.name;
    EXPECT_EQ(n, static_cast<int>(out.size() - 7)) << c.name;
  }
}

TEST_F(ReportHeaderTest, ClientAddressBeforeAnyConfigurationIsZero) {
  // Overrides the client address left by the fresh state, so the ip field prints 0.0.0.0.
  SetLastClientAddress(0);
  std::string out;
  BuildReportHeader(&out, nullptr, "dhcp", "DHCPservers", 0, 0, "s", 0);
  EXPECT_EQ(out, "plugin=dhcp&src=act&ip=0.0.0.0&pxy=n&testto=DHCPservers&testspecid=0&sid=s");
}

TEST_F(ReportHeaderTest, SidFromTheAgentIdentity) {
  EXPECT_EQ(MakeReportSid(), "rta.");
  ConfigRecord record = GlobalConfig().DefaultRecord();
  WriteConfigText(&record, cfg::kAgentIdShort, cfg::kAgentIdShortSize, "agent7");
  WriteConfigText(&record, cfg::kAgentNameShort, cfg::kAgentNameShortSize, "Lab PC");
  // Stores the record holding the agent id and name; the next MakeReportSid call reflects it.
  HBRAWriteCfg(record);
  EXPECT_EQ(MakeReportSid(), "agent7/Lab PC");
  testing::UseNoProxy();  // back to the defaults
  EXPECT_EQ(MakeReportSid(), "rta.");
}

}  // namespace
}  // namespace zorvi::engine
