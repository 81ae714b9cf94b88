/*
 * Pins the exact bytes of each answer builder against golden strings. It also checks how
 * ParseReportFields reads plugin, sid and test id out of a report body. The ticket and
 * report-field checks are table-driven, and each case's name becomes the test name, so a failure
 * names its case. The default ServerSettings values in the first test are part of what is pinned,
 * so changing a default breaks that test.
 */
#include "testserver/control/plimsek_answers.h"

#include <gtest/gtest.h>

#include "testserver/store/report_fields.h"

namespace zorvi::testserver {
namespace {

TEST(ConfigAnswer, DefaultsWithoutServicePorts) {
  ServerSettings settings;
  // With every port at its default of 0, no port lines appear, but the limit lines still carry
  // their default values.
  EXPECT_EQ(BuildConfigAnswer(settings, "127.0.0.1"),
            "pkz.version=1.0\n"
            "pkz.clientip=127.0.0.1\n"
            "pkz.plugins=capacity,speed,voip,sip,firewall,route,act,ping,error\n"
            "pkz.xfer=200000000\n"
            "voip.maxpps=10000\n"
            "capacity.maxbw=12500000\n"
            "capacity.maxpps=10000\n"
            "capacity.maxxfer=100000000\n");
}

// No byte limit (--xfer 0) is announced as a terabyte: an agent reads 0 as "stop at once".
TEST(ConfigAnswer, NoTransferLimitIsAnnouncedAsMoreThanAnyTestMoves) {
  ServerSettings settings;
  settings.xfer = 0;
  // The search includes the newline on both sides, so only a complete line matches and not a
  // prefix of a longer number.
  EXPECT_NE(BuildConfigAnswer(settings, "127.0.0.1").find("\npkz.xfer=1099511627776\n"),
            std::string::npos);
}

TEST(ConfigAnswer, EverySettingReachesItsLine) {
  ServerSettings settings;
  settings.server_version = "10.2b";
  settings.plugins = "speed,route";
  settings.xfer = 123;
  settings.capacity_max_bandwidth = 1;
  settings.capacity_max_pps = 2;
  settings.capacity_max_transfer = 3;
  settings.voip_max_pps = 4;
  // Output order follows the builder, not this list. The third value, 5003, lands on capacity.port
  // after the voip lines, and 5060 becomes voip.sipport.
  settings.ports = ServicePorts{5001, 5002, 5003, 5004, 5005, 5060, 5007};
  EXPECT_EQ(BuildConfigAnswer(settings, "10.1.2.3"),
            "pkz.version=10.2b\n"
            "pkz.clientip=10.1.2.3\n"
            "pkz.plugins=speed,route\n"
            "pkz.xfer=123\n"
            "pkz.download.port=5001\n"
            "pkz.upload.port=5002\n"
            "voip.port=5004\n"
            "voip.uploadport=5005\n"
            "voip.sipport=5060\n"
            "voip.maxpps=4\n"
            "capacity.port=5003\n"
            "capacity.maxbw=1\n"
            "capacity.maxpps=2\n"
            "capacity.maxxfer=3\n"
            "video.port=5007\n");
}

TEST(PasswordAnswer, IsThePasswordAlone) {
  ServerSettings settings;
  settings.password = "s3cret";
  EXPECT_EQ(BuildPasswordAnswer(settings), "s3cret");
}

TEST(CapsAnswer, AcmVersionOnlyWithTcpStatistics) {
  ServerSettings settings;
  // tcp_stats is off by default, so a version on its own still gives an empty answer.
  settings.acm_version = 0x1A2;
  EXPECT_EQ(BuildCapsAnswer(settings), "");
  settings.tcp_stats = true;
  EXPECT_EQ(BuildCapsAnswer(settings), "acmver=1a2\n");
}

// Bundles one ticket case: a name used as the test name, the settings, the running number, the
// proxy flag and the exact expected text.
struct TicketCase {
  const char* name;
  TicketSettings ticket;
  uint32_t number;
  bool via_proxy;
  std::string answer;
};

class TicketAnswerTest : public ::testing::TestWithParam<TicketCase> {};

TEST_P(TicketAnswerTest, Text) {
  const TicketCase& c = GetParam();
  EXPECT_EQ(BuildTicketAnswer(c.ticket, c.number, c.via_proxy), c.answer);
}

// Within each case, TicketSettings braces list refuse and then delay_ms. The refused case shows
// this: {true, 1500} still answers only "MAX".
INSTANTIATE_TEST_SUITE_P(Cases, TicketAnswerTest,
                         ::testing::Values(TicketCase{"no_delay", {false, 0}, 1, false, "1,0,n"},
                                           TicketCase{"delay", {false, 1500}, 7, false, "7,1500,n"},
                                           TicketCase{
                                               "through_proxy", {false, 0}, 2, true, "2,0,y"},
                                           TicketCase{"refused", {true, 1500}, 3, false, "MAX"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ReportAnswer, CarriesBothIds) {
  EXPECT_EQ(BuildReportAnswer(123, 456), "pkzid=123&testid=456");
}

// Only the plugin, sid and test id are compared. Every other key in a body, such as speed.dspeed,
// is ignored by these cases.
struct FieldsCase {
  const char* name;
  std::string body;
  std::string plugin;
  std::string sid;
  int64_t test_id;
};

class ReportFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

// Absent keys are expected to read as "" for text and 0 for the test id, as the empty-body case
// shows.
TEST_P(ReportFieldsTest, Reads) {
  const FieldsCase& c = GetParam();
  ReportFields fields = ParseReportFields(c.body);
  EXPECT_EQ(fields.plugin, c.plugin);
  EXPECT_EQ(fields.sid, c.sid);
  EXPECT_EQ(fields.test_id, c.test_id);
}

// A test id counts only if it is all digits and fits a signed 32-bit int. 2147483647 is kept,
// while 2147483648 and "12x" both read as 0. The first of repeated keys wins and blanks stay
// inside values. "plugin=" that follows an '=' belongs to the value rather than starting a key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportFieldsTest,
    ::testing::Values(
        FieldsCase{"speed_header",
                   "plugin=speed&src=act&ip=127.0.0.1&pxy=n&testto=127.0.0.1:8080&testspecid=0"
                   "&sid=rta.&speed.dspeed=1000&detail.console=Jun%2013",
                   "speed", "rta.", 0},
        FieldsCase{"with_test_id",
                   "plugin=capacity&src=act&ip=0.0.0.0&pxy=y&testto=h&testspecid=4&sid=site/x"
                   "&connection=Ethernet&testid=77&capacity.x=1",
                   "capacity", "site/x", 77},
        FieldsCase{"error_report",
                   "plugin=error&src=act&testspecid=0&sid=rta.&testto=h&error.source=Varnaquil",
                   "error", "rta.", 0},
        FieldsCase{"first_of_each_key_counts", "plugin=a&plugin=b&testid=5&testid=6", "a", "", 5},
        FieldsCase{"test_id_zero", "plugin=a&testid=0", "a", "", 0},
        FieldsCase{"test_id_not_a_number", "plugin=a&testid=12x", "a", "", 0},
        FieldsCase{"test_id_too_large", "plugin=a&testid=2147483648", "a", "", 0},
        FieldsCase{"test_id_largest", "plugin=a&testid=2147483647", "a", "", 2147483647},
        FieldsCase{"value_with_blanks", "plugin=a&sid=with blank&speed.dtesttype=s1 ", "a",
                   "with blank", 0},
        FieldsCase{"key_inside_a_value_is_not_a_key", "detail.x=plugin=z&sid=s", "", "s", 0},
        FieldsCase{"empty", "", "", "", 0}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zorvi::testserver
