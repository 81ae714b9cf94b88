/*
 * Tests the building of request parameters, the type 12 request text, the direction and time-limit
 * rules, and the parsing of raw --param text. The cases compare joined parameter strings or exact
 * results for TestOptions and ParamLists built by hand.
 */
#include "page/cli/request_params.h"

#include <gtest/gtest.h>

#include <string>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

// A speed test whose only choice is the server.
TestOptions Speed(std::string server = "127.0.0.1:9000") {
  TestOptions o;
  o.server = std::move(server);
  return o;
}

TEST(TestRequestTest, ParametersAsAPageWritesThem) {
  struct Case {
    const char* name;
    TestOptions options;
    std::string expected;
  };
  TestOptions all_speed = Speed();
  all_speed.duration_ms = 2000;
  all_speed.down_sessions = 4;
  all_speed.up_sessions = 2;
  all_speed.transport = "http";
  all_speed.direction = DirectionChoice::kUpload;
  all_speed.rtt_before = 5;
  all_speed.rtt_after = 1;
  all_speed.recv_buffer = 1000;
  all_speed.send_buffer = 2000;
  // Set on a speed test to check that finalreport is dropped.
  all_speed.final_report = "yes";  // not a speed parameter
  all_speed.group_id = -1;
  all_speed.test_id = 7;
  all_speed.sid = "*abc";

  TestOptions efficiency = Speed();
  efficiency.kind = TestKind::kEfficiency;
  efficiency.down_sessions = 3;
  // Set on an efficiency test to check that dodownload and doupload are not written.
  efficiency.direction = DirectionChoice::kDownload;  // not an efficiency parameter
  efficiency.rtt_after = 4;
  efficiency.final_report = "yes";

  TestOptions one_session_count = Speed();
  one_session_count.down_sessions = 6;

  TestOptions raw = Speed();
  raw.duration_ms = 2000;
  // testtime and testtype replace their values in place. "extra" is appended empty and then
  // replaced by "x", so the key appears once.
  raw.raw = {{"testtime", "3000"}, {"extra", ""}, {"testtype", "speedy"}, {"extra", "x"}};

  TestOptions both = Speed();
  both.direction = DirectionChoice::kBoth;

  // The expected strings fix the order: testtype, testto, the kind's choices, the ids, then any
  // new raw keys.
  const Case cases[] = {
      {"only the server", Speed(), "testtype=speed&testto=127.0.0.1:9000"},
      {"every speed option", all_speed,
       "testtype=speed&testto=127.0.0.1:9000&testtime=2000&displayspeed=end&numsockets=4"
       "&numusockets=2&downtype=http&uptype=http&dodownload=no&doupload=yes&rttnumtests1=5"
       "&rttnumtests2=1&rttnumtests=1&recbuff=1000&sendbuff=2000&groupid=-1&testid=7&sid=*abc"},
      {"efficiency", efficiency,
       "testtype=efficiency&testto=127.0.0.1:9000&numsockets=3&numusockets=3&rttnumtests2=4"
       "&finalreport=yes"},
      {"one session count for both directions", one_session_count,
       "testtype=speed&testto=127.0.0.1:9000&displayspeed=end&numsockets=6&numusockets=6"},
      {"raw pairs replace in place, or come last", raw,
       "testtype=speedy&testto=127.0.0.1:9000&testtime=3000&extra=x"},
      {"both directions", both, "testtype=speed&testto=127.0.0.1:9000&dodownload=yes&doupload=yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page::JoinParams(BuildTestParams(c.options)), c.expected);
  }
}

TEST(TestRequestTest, RequestIsAType12MessageCarryingTheParameters) {
  const std::string request = BuildTestRequest({{"testtype", "speed"}, {"testto", "1.2.3.4"}});
  // Checks the exact request bytes, then that ParsePageMessage reads type 12 back and GetParam
  // finds testto.
  EXPECT_EQ(request, "!!000000000012020000testtype=speed&testto=1.2.3.4");
  const auto m = page::ParsePageMessage(request, page::kPageMarker);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.type, 12);
  EXPECT_EQ(page::GetParam(request, "testto", ""), "1.2.3.4");
}

TEST(TestRequestTest, DirectionsAndTimeLimit) {
  const std::vector<Direction> both = {Direction::kDownload, Direction::kUpload};
  const std::vector<Direction> down = {Direction::kDownload};
  const std::vector<Direction> up = {Direction::kUpload};
  struct Case {
    TestKind kind;
    ParamList params;
    std::vector<Direction> directions;
    int timeout_ms;
  } cases[] = {
      {TestKind::kSpeed, {}, both, 30000 + 2 * 2 * 8000},
      {TestKind::kSpeed, {{"testtime", "2000"}}, both, 30000 + 2 * 2 * 2000},
      {TestKind::kSpeed, {{"testtime", "2000"}, {"doupload", "no"}}, down, 30000 + 2 * 2000},
      {TestKind::kSpeed, {{"dodownload", "no"}}, up, 30000 + 2 * 8000},
      // Neither "yes": the agent runs both, like the defaults.
      {TestKind::kSpeed, {{"dodownload", "no"}, {"doupload", "no"}}, both, 30000 + 4 * 8000},
      {TestKind::kEfficiency, {{"testtime", "2000"}, {"dodownload", "no"}}, down, 30000 + 2 * 2000},
      {TestKind::kSpeed, {{"testtime", "junk"}}, both, 30000 + 4 * 8000},
      {TestKind::kSpeed, {{"testtime", "600000"}}, both, 30000 + 4 * 600000},
      // The agent reads "xtesttime=" as "testtime=" too: a plain search.
      {TestKind::kSpeed, {{"xtesttime", "1000"}, {"testtime", "2000"}}, both, 30000 + 4 * 1000},
  };
  // In the last case the search finds "testtime=" inside "xtesttime=1000" first, so the limit is
  // 30000 + 4*1000 = 34000.
  for (const Case& c : cases) {
    SCOPED_TRACE(page::JoinParams(c.params));
    EXPECT_EQ(ExpectedDirections(c.kind, c.params), c.directions);
    EXPECT_EQ(DefaultTimeoutMs(c.kind, c.params), c.timeout_ms);
  }
}

// An empty value is allowed; '&', ',' or a control character in either the key or the value fails,
// and so do an empty key and a missing '='.
TEST(TestRequestTest, RawParameters) {
  struct Case {
    const char* text;
    bool ok;
    const char* key;
    const char* value;
  } cases[] = {
      {"numsockets=8", true, "numsockets", "8"},
      {"sid=", true, "sid", ""},
      {"a=b=c", true, "a", "b=c"},
      {"=x", false, "", ""},
      {"novalue", false, "", ""},
      {"sid=a&b", false, "", ""},
      {"list=1,2", false, "", ""},
      {"k&=v", false, "", ""},
      {"k=line\nbreak", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto pair = ParseRawParam(c.text, &error);
    ASSERT_EQ(pair.has_value(), c.ok);
    if (pair) {
      EXPECT_EQ(pair->first, c.key);
      EXPECT_EQ(pair->second, c.value);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // Colons and dots pass; a comma and DEL are each rejected.
  EXPECT_FALSE(CheckParamValue("127.0.0.1:9000"));
  EXPECT_TRUE(CheckParamValue("a,b"));
  EXPECT_TRUE(CheckParamValue(std::string("a\x7f")));
}

}  // namespace
}  // namespace zorvi::pagecli
