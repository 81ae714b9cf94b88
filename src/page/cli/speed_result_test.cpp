/*
 * Checks the parsers declared in speed_result.h against texts shaped like the agent's messages: a
 * full download result, an efficiency result without a direction, error forms and repeated keys,
 * direction and continuation flags, progress fields, report texts and the number readers. Each
 * test calls the pure parse functions directly, so no state is shared and the tests may run in any
 * order. The table-driven tests wrap each case in SCOPED_TRACE so that a failure names the case it
 * came from.
 */
#include "page/cli/speed_result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvi::pagecli {
namespace {

using Strings = std::vector<std::string>;

// Every key with a typed field is checked here. Keys without one must land in extra in their order
// of arrival with their values verbatim, including the empty sas and the trailing semicolon of sa.
// tr, rsam and dtb appear in extra neither, so the expected list also pins that they are not kept
// there.
TEST(SpeedResultTest, ReadsEverySpeedKeyOfADownload) {
  const DirectionResult r = ParseResultText(
      "&dir=d&bw=931400&qos=98.7&line=950000&mp=12&ap=3&route=960000&fi=2&auc=0&muc=1.5"
      "&type=socket&sktused=4&mtu=1500&retranto=0&rtxe=2&rtxt=5,9&rtxb=1448,2896&tr=1"
      "&rsam=1,2,4&sa=1000,12,931.4,98.0;&sas=&ha=931.400000&dtt=1,2,3&dtb=10,20,30"
      "&rmin=1&ravg=2&rmax=4&init=01");
  EXPECT_EQ(r.direction, Direction::kDownload);
  EXPECT_TRUE(r.direction_sent);
  EXPECT_EQ(r.bandwidth_kbps, 931400u);
  EXPECT_EQ(r.qos_percent, 98.7);
  EXPECT_EQ(r.line_kbps, 950000);
  EXPECT_EQ(r.max_pause_ms, 12);
  EXPECT_EQ(r.avg_pause_ms, 3);
  EXPECT_EQ(r.route_kbps, 960000);
  EXPECT_EQ(r.forced_idle_percent, 2);
  EXPECT_EQ(r.line_to_achieved, 0);
  EXPECT_EQ(r.concurrency, 1.5);
  EXPECT_EQ(r.transport, "socket");
  EXPECT_EQ(r.sessions, 4);
  EXPECT_EQ(r.mtu, 1500);
  EXPECT_EQ(r.rtt_min_ms, 1);
  EXPECT_EQ(r.rtt_avg_ms, 2);
  EXPECT_EQ(r.rtt_max_ms, 4);
  EXPECT_EQ(r.rtt_samples_ms, (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(r.data_time_samples, 3u);
  EXPECT_TRUE(r.more_follows);
  EXPECT_TRUE(r.unmeasured.empty());
  const std::vector<std::pair<std::string, std::string>> extra = {{"retranto", "0"},
                                                                  {"rtxe", "2"},
                                                                  {"rtxt", "5,9"},
                                                                  {"rtxb", "1448,2896"},
                                                                  {"sa", "1000,12,931.4,98.0;"},
                                                                  {"sas", ""},
                                                                  {"ha", "931.400000"}};
  EXPECT_EQ(r.extra, extra);
}

// The efficiency form sends no dir, sktused or init. "97.500000" and "2.000000" must read as
// fractions, and the empty extra shows that tr and rnum are not kept.
TEST(SpeedResultTest, ReadsAnEfficiencyResultWithoutDirection) {
  const DirectionResult r = ParseResultText(
      "&bw=900000&qos=97.500000&line=950000&mp=10&ap=2&route=990000&fi=1&auc=1&muc=2.000000"
      "&type=http&tr=1&rmin=1&ravg=2&rmax=3&rnum=3&rsam=1,2,3");
  EXPECT_FALSE(r.direction_sent);
  EXPECT_EQ(r.qos_percent, 97.5);
  EXPECT_EQ(r.concurrency, 2.0);
  EXPECT_EQ(r.line_to_achieved, 1);
  EXPECT_EQ(r.transport, "http");
  EXPECT_FALSE(r.sessions);
  EXPECT_FALSE(r.more_follows);
  EXPECT_TRUE(r.extra.empty());
}

// The agent writes "error" for what it could not read, and step 4 of a direction appends the
// RTT summary after the samples: the later value counts.
TEST(SpeedResultTest, ErrorFormsAndRepeatedKeys) {
  // Each case names the keys expected in unmeasured, in the order they appear. Case three shows
  // that a later number takes rmin, ravg and rmax back out of the list, leaving only rnum and
  // rsam. Case four shows the reverse: rmin=3 followed by rmin=error leaves rmin empty and listed,
  // while ravg keeps 4. A negative bw is unmeasured because the field is unsigned.
  struct Case {
    const char* name;
    const char* text;
    Strings unmeasured;
    std::optional<uint64_t> bw;
    std::optional<int64_t> rtt_min;
    std::optional<int64_t> rtt_avg;
  } cases[] = {
      {"bandwidth error form", "&dir=u&bw=error&qos=error&line=1", {"bw", "qos"}, {}, {}, {}},
      {"pauses error form", "&bw=5&line=error&mp=error&ap=error", {"line", "mp", "ap"}, 5, {}, {}},
      {"RTT failure, then the direction's summary",
       "&bw=7&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error&rmin=0&ravg=0&rmax=0",
       {"rnum", "rsam"},
       7,
       0,
       0},
      {"RTT values, then error", "&bw=7&rmin=3&ravg=4&rmax=5&rmin=error", {"rmin"}, 7, {}, 4},
      {"not a number counts as unmeasured",
       "&bw=12x&qos=9..1&rmin=-&ravg=",
       {"bw", "qos", "rmin", "ravg"},
       {},
       {},
       {}},
      {"negative bandwidth", "&bw=-5", {"bw"}, {}, {}, {}},
      {"type error", "&bw=1&type=error&dtt=error&dtb=error", {"type", "dtt", "dtb"}, 1, {}, {}},
      {"empty text", "", {}, {}, {}, {}},
      {"a failed direction's text", "&rmin=0&ravg=0&rmax=0&init=01", {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectionResult r = ParseResultText(c.text);
    EXPECT_EQ(r.unmeasured, c.unmeasured);
    EXPECT_EQ(r.bandwidth_kbps, c.bw);
    EXPECT_EQ(r.rtt_min_ms, c.rtt_min);
    EXPECT_EQ(r.rtt_avg_ms, c.rtt_avg);
  }
}

// A second dir with an unknown value does not undo an earlier valid one, so "d&dir=x" stays
// download. A lone unknown value leaves direction_sent false. Only init=01 sets more_follows; 02
// does not.
TEST(SpeedResultTest, DirectionAndContinuation) {
  EXPECT_EQ(ParseResultText("&dir=u").direction, Direction::kUpload);
  EXPECT_EQ(ParseResultText("&dir=d&dir=x").direction, Direction::kDownload);
  EXPECT_FALSE(ParseResultText("&dir=x").direction_sent);
  EXPECT_FALSE(ParseResultText("&init=02").more_follows);
  EXPECT_TRUE(ParseResultText("&bw=1&init=01").more_follows);
  // Unsigned 32-bit rates beyond 2^31 (multi-gigabit) are kept whole.
  EXPECT_EQ(ParseResultText("&bw=4294967295").bandwidth_kbps, 4294967295u);
}

// The percent field must be exactly three digits: "052" gives 52, while "52", "-05" and "tt=" give
// no result at all. The text may be empty. cbw=-1, a junk cbw and d=z each only leave their field
// empty, and the result itself survives.
TEST(SpeedResultTest, Progress) {
  struct Case {
    const char* percent;
    const char* text;
    bool ok;
    int expected_percent;
    std::optional<int64_t> kbps;
    std::optional<Direction> direction;
  } cases[] = {
      {"052", "cbw=931400&d=d", true, 52, 931400, Direction::kDownload},
      {"100", "", true, 100, {}, {}},
      {"095", "", true, 95, {}, {}},
      {"040", "cbw=-1&d=u", true, 40, {}, Direction::kUpload},
      {"050", "cbw=880000", true, 50, 880000, {}},
      {"007", "cbw=junk&d=z", true, 7, {}, {}},
      {"tt=", "cp", false, 0, {}, {}},
      {"52", "cbw=1", false, 0, {}, {}},
      {"-05", "cbw=1", false, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.percent) + " " + c.text);
    const std::optional<ProgressInfo> p = ParseProgress(c.percent, c.text);
    // An ASSERT failure returns from the whole test, so any later cases are skipped. That stop is
    // needed because the next lines dereference p.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(p->percent, c.expected_percent);
    EXPECT_EQ(p->kbps, c.kbps);
    EXPECT_EQ(p->direction, c.direction);
  }
}

// The leading "&" is optional, and repid=-1 is kept as -1 rather than dropped. A non-numeric repid
// and pxy=2 each leave their field empty.
TEST(SpeedResultTest, ReportText) {
  const ReportInfo plain = ParseReportText("&repid=1234");
  EXPECT_EQ(plain.report_id, 1234);
  EXPECT_FALSE(plain.group_id);
  EXPECT_FALSE(plain.connection_type);
  EXPECT_FALSE(plain.proxy);

  const ReportInfo grouped = ParseReportText("repid=12&gid=3&ct=Ethernet&pxy=1");
  EXPECT_EQ(grouped.report_id, 12);
  EXPECT_EQ(grouped.group_id, 3);
  EXPECT_EQ(grouped.connection_type, "Ethernet");
  EXPECT_EQ(grouped.proxy, true);

  const ReportInfo efficiency = ParseReportText("&repid=-1&tot=0");
  EXPECT_EQ(efficiency.report_id, -1);
  EXPECT_EQ(efficiency.http_used, 0);

  EXPECT_FALSE(ParseReportText("&repid=abc&pxy=2").report_id);
  EXPECT_FALSE(ParseReportText("&repid=abc&pxy=2").proxy);
}

// ParseInteger rejects a "+" sign, surrounding spaces, a decimal point, and twenty nines, which
// exceed int64. ParseUnsigned accepts the full uint64 maximum but not a minus sign. ParseFraction
// rejects exponents, inf, nan, a second point, a lone point and a comma.
TEST(SpeedResultTest, NumberReaders) {
  EXPECT_EQ(ParseInteger("-12"), -12);
  EXPECT_EQ(ParseInteger("0"), 0);
  for (const char* bad : {"", "+1", " 1", "1 ", "1.0", "x", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInteger(bad)) << bad;
  }
  EXPECT_EQ(ParseUnsigned("18446744073709551615"), 18446744073709551615u);
  EXPECT_FALSE(ParseUnsigned("-1"));
  EXPECT_EQ(ParseFraction("98.700000"), 98.7);
  EXPECT_EQ(ParseFraction("12"), 12.0);
  for (const char* bad : {"", "1e3", "inf", "nan", "1.2.3", ".", "1,5"}) {
    EXPECT_FALSE(ParseFraction(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorvi::pagecli
