// The speed and efficiency tests end to end: page client → agent → engine → reference server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/tcp_figures.h"
#include "tests/e2e/agent_fixture.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using V = std::vector<std::string>;

constexpr const char* kResultHeader = "%%010100010701020000100";
constexpr const char* kReportIdHeader = "%%030100012001020000";

// True when p is a prefix of s; rfind from position 0 only checks a match at the start, so empty p
// is always a prefix.
bool StartsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

// The digits right after key in text, or -1.
long NumberAfter(const std::string& text, const std::string& key) {
  // Only the first occurrence of key counts. In "&bw=1234&qos=9" with key "&bw=" the digits 1234
  // are read; with no digit right after key, or no key, the result is -1.
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  size_t end = at + key.size();
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return end == at + key.size() ? -1
                                : std::stol(text.substr(at + key.size(), end - at - key.size()));
}

// The keys of a result text, in order ("&bw=1&qos=2" → bw, qos).
V Keys(const std::string& text) {
  V keys;
  size_t at = 0;
  // Keys expects each key to follow an '&': a first key without one, as in "a=1&b=2", is not
  // listed. Searching on from the '=' rather than from the '&' keeps a value's own text out of the
  // key that follows. In "&bw=1&qos=2", '&' at 0 and '=' at 3 give bw, then '&' at 5 and '=' at 9
  // give qos.
  while ((at = text.find('&', at)) != std::string::npos) {
    const size_t eq = text.find('=', at);
    if (eq == std::string::npos) break;
    keys.push_back(text.substr(at + 1, eq - at - 1));
    at = eq;
  }
  return keys;
}

// The fields of a result text or a report body ("a=1&b=2" or "&a=1&b=2"): key → value.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  // The "<=" lets the last field, which has no '&' after it, be read. For "&a=1&b=2": the empty
  // field before the first '&' has no '=' and is skipped, then a=1 and b=2 are read, and at
  // becomes 9, past size 8. An empty text gives an empty map. With a repeated key, emplace keeps
  // the first value.
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(at, end - at);
    const size_t eq = field.find('=');
    if (eq != std::string::npos) fields.emplace(field.substr(0, eq), field.substr(eq + 1));
    at = end + 1;
  }
  return fields;
}

long Integer(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto it = fields.find(key);
  // A missing key is recorded as a failure but does not stop the test; -99999 is returned so that
  // the comparison it feeds fails too.
  EXPECT_NE(it, fields.end()) << key;
  return it == fields.end() ? -99999 : std::stol(it->second);
}

// A QoS text of the page ("97.3", tenths of a percent / 10) as the report rounds it.
long RoundedQos(const std::map<std::string, std::string>& fields, const std::string& key) {
  // Rounds half up to a whole percent: "97.3" gives 973 tenths, (973 + 5) / 10 = 97; "97.5" gives
  // 975, 980 / 10 = 98.
  const long tenths = std::lround(std::stod(fields.at(key)) * 10);
  return (tenths + 5) / 10;
}

std::string Tenths(int32_t value) {
  // Writes tenths as a decimal text: 123 gives "12.3", 57 gives "5.7".
  return std::to_string(value / 10) + "." + std::to_string(value % 10);
}

class SpeedE2eTest : public ::testing::Test {
 protected:
  void StartServer(bool tcp_stats) {
    testserver::ServerSettings s;
    // Port 0 is configured here; the address the agent is given comes from http_port() after
    // Start, below. Each test that needs a server calls this itself, with or without the server's
    // TCP statistics.
    s.port = 0;
    s.quiet = true;
    s.xfer = 100000000000ull;
    s.tcp_stats = tcp_stats;
    s.speed.download_listen = 0;
    s.speed.upload_listen = 0;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
  }
  void SetUp() override {
    // Each test gets its own agent and a page connected to it before the test body runs.
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
  }
  void TearDown() override {
    // The agent goes first; the server is stopped only if the test started one, since
    // UnreachableServer never does.
    agent_.reset();
    if (server_) server_->Stop();
  }

  // Runs a test and returns every message up to the report id (or a time-out).
  V Run(const std::string& params, int timeout_ms = 60000) {
    page_.SendRequest(12, 0, params);
    // The messages end with the report id message when it arrives in time; on a time-out the last
    // message is whatever came before.
    return page_.Until([](const std::string& m) { return StartsWith(m, kReportIdHeader); },
                       timeout_ms);
  }
  static V Results(const V& messages) {
    V r;
    for (const std::string& m : messages) {
      // Keeps only result messages, with the header cut off, so each entry is an &key=value text
      // that Keys and Fields can read.
      if (StartsWith(m, kResultHeader)) r.push_back(m.substr(std::string(kResultHeader).size()));
    }
    return r;
  }
  std::string SpeedParams(const std::string& extra) const {
    // The short test time and single RTT tests keep each run brief; extra is appended after these
    // defaults.
    return "testtype=speed&testto=" + server_text_ +
           "&testtime=400&rttnumtests1=1&rttnumtests2=1&rttnumtests=1" + extra;
  }

  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
};

TEST_F(SpeedE2eTest, BothDirectionsWithFixedSessions) {
  StartServer(false);
  const V got = Run(SpeedParams("&displayspeed=end&numsockets=2&numusockets=2"));
  // Fixed order at the start of a run: created, the parameters echo, the two session counts, then
  // the first direction's announcement.
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got[0], "Speed test created");
  EXPECT_TRUE(StartsWith(got[1], "Test Params: !!")) << got[1];
  EXPECT_EQ(got[2], "NumSessionsDown: 2");
  EXPECT_EQ(got[3], "NumSessionsUp: 2");
  EXPECT_EQ(got[4], "%%010100010100020000");

  const V results = Results(got);
  ASSERT_EQ(results.size(), 2u);
  // The download result is first and ends with init; only the upload result carries route, which
  // is why other tests read route from it.
  EXPECT_EQ(Keys(results[0]),
            (V{"dir", "bw",   "qos", "line", "mp", "ap",  "fi",  "auc",  "muc",  "type", "sktused",
               "tr",  "rsam", "sa",  "sas",  "ha", "dtt", "dtb", "rmin", "ravg", "rmax", "init"}));
  EXPECT_EQ(Keys(results[1]), (V{"dir", "bw",  "qos",  "line",    "mp",   "ap",   "route", "fi",
                                 "auc", "muc", "type", "sktused", "tr",   "rsam", "sa",    "sas",
                                 "ha",  "dtt", "dtb",  "rmin",    "ravg", "rmax"}));
  EXPECT_TRUE(StartsWith(results[0], "&dir=d&bw="));
  EXPECT_NE(results[0].find("&type=socket&sktused=2&tr=1&rsam="), std::string::npos);
  EXPECT_TRUE(results[0].size() > 8 && results[0].substr(results[0].size() - 8) == "&init=01");
  EXPECT_TRUE(StartsWith(results[1], "&dir=u&bw="));
  for (const std::string& r : results) {
    // bw is in Kbps, so 1000 is 1 Mbit/s.
    EXPECT_GT(NumberAfter(r, "&bw="), 1000) << "more than 1 Mbit/s on loopback: " << r;
  }
  // The next direction is announced between the two results.
  const auto first = std::find_if(
      got.begin(), got.end(), [](const std::string& m) { return StartsWith(m, kResultHeader); });
  ASSERT_NE(first + 1, got.end());
  EXPECT_EQ(*(first + 1), "%%010100010101020000");
  // This message appears exactly twice in the run.
  EXPECT_EQ(std::count(got.begin(), got.end(), "%%010100010401020023100"), 2);

  // The audit text is the engine log of the test: its banner line, then the audit header.
  EXPECT_TRUE(StartsWith(got[got.size() - 2], "%%010100015001020000&ad=\n\nSpeed Test Audit\n"))
      << got[got.size() - 2].substr(0, 80);
  EXPECT_TRUE(StartsWith(got.back(), "%%030100012001020000&repid=")) << got.back();
  EXPECT_NE(got.back(), "%%030100012001020000&repid=-1");
  // The report is posted to the reference server and read back from its store; one run gives one
  // report.
  auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "speed");
}

// The posted report carries the figures the page got: rates, QoS, pauses, line speeds, RTT, and
// the largest route speed of both directions with what derives from it.
TEST_F(SpeedE2eTest, TheReportCarriesThePagesFigures) {
  // Each pass starts a fresh server and destroys it at the end, so the store holds exactly the
  // report of that pass, while the agent and page are reused. An ASSERT failing in the first pass
  // ends the whole test.
  for (const bool statistics : {false, true}) {
    SCOPED_TRACE(statistics ? "act report" : "speed report");
    StartServer(statistics);
    const V results = Results(Run(SpeedParams("&rttnumtests1=2&rttnumtests=2")));
    ASSERT_EQ(results.size(), 2u);
    const auto d = Fields(results[0]);
    const auto u = Fields(results[1]);
    const auto reports = server_->store().Reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto r = Fields(reports[0].body);
    const long route = Integer(u, "route");
    // Both concurrency and forced idle are computed from the upload's route speed and the
    // download's line speed, as the report must be.
    ASSERT_GT(route, 0) << "connects on loopback take at least 1 ms: 524280 Kbps at most";
    const long d_line = Integer(d, "line");
    const long u_line = Integer(u, "line");
    const int32_t dc = engine::TcpConcurrency(static_cast<int32_t>(route), d_line);
    const int32_t df = engine::TcpForcedIdle(static_cast<int32_t>(route), d_line);
    if (!statistics) {
      EXPECT_EQ(reports[0].plugin, "speed");
      // Rates in the page are Kbps; the report carries them times 1000.
      EXPECT_EQ(Integer(r, "speed.dspeed"), Integer(d, "bw") * 1000);
      EXPECT_EQ(Integer(r, "speed.uspeed"), Integer(u, "bw") * 1000);
      EXPECT_EQ(Integer(r, "speed.qos"), RoundedQos(d, "qos"));
      EXPECT_EQ(Integer(r, "speed.uqos"), RoundedQos(u, "qos"));
      // The RTT figures come from the upload result's rmin, ravg and rmax.
      EXPECT_EQ(Integer(r, "speed.rtt"), Integer(u, "rmin"));
      EXPECT_EQ(Integer(r, "speed.rttmax"), Integer(u, "rmax"));
      EXPECT_EQ(Integer(r, "speed.rttavg"), Integer(u, "ravg"));
      EXPECT_EQ(Integer(r, "speed.maxpause"), Integer(d, "mp"));
      EXPECT_EQ(Integer(r, "speed.avgpause"), Integer(d, "ap"));
      EXPECT_EQ(Integer(r, "speed.bandwidth"), d_line * 1000);
      EXPECT_EQ(Integer(r, "speed.routespeed"), route * 1000);
      // The speed report truncates forced idle to a whole number (57 tenths gives 5), while the
      // act report below keeps it as text ("5.7").
      EXPECT_EQ(Integer(r, "speed.forcedidle"), df / 10);
      EXPECT_EQ(r.at("speed.routeconc"), Tenths(dc));
    } else {
      // Only the act report carries the upload's concurrency and forced idle, so these are
      // computed in this branch alone.
      const int32_t uc = engine::TcpConcurrency(static_cast<int32_t>(route), u_line);
      const int32_t uf = engine::TcpForcedIdle(static_cast<int32_t>(route), u_line);
      EXPECT_EQ(reports[0].plugin, "act");
      EXPECT_EQ(Integer(r, "act.dspeed"), Integer(d, "bw") * 1000);
      EXPECT_EQ(Integer(r, "act.uspeed"), Integer(u, "bw") * 1000);
      EXPECT_EQ(Integer(r, "act.qos"), RoundedQos(d, "qos"));
      EXPECT_EQ(Integer(r, "act.uqos"), RoundedQos(u, "qos"));
      EXPECT_EQ(Integer(r, "act.rtt"), Integer(u, "rmin"));
      EXPECT_EQ(Integer(r, "act.rttmax"), Integer(u, "rmax"));
      EXPECT_EQ(Integer(r, "act.rttavg"), Integer(u, "ravg"));
      EXPECT_EQ(Integer(r, "act.maxpause"), Integer(d, "mp"));
      EXPECT_EQ(Integer(r, "act.umaxpause"), Integer(u, "mp"));
      EXPECT_EQ(Integer(r, "act.tcpmtu"), Integer(d, "mtu"));
      EXPECT_EQ(Integer(r, "act.maxroutespeed"), route);
      EXPECT_EQ(Integer(r, "act.maxlinespeed"), d_line);
      EXPECT_EQ(Integer(r, "act.umaxlinespeed"), u_line);
      EXPECT_EQ(r.at("act.concurrenttcp"), Tenths(dc));
      EXPECT_EQ(r.at("act.tcpforcedidle"), Tenths(df));
      EXPECT_EQ(r.at("act.uconcurrenttcp"), Tenths(uc));
      EXPECT_EQ(r.at("act.utcpforcedidle"), Tenths(uf));
    }
    server_->Stop();
    // Stopping and resetting here lets the next pass call StartServer again.
    server_.reset();
  }
}

TEST_F(SpeedE2eTest, ApplicationSessionsAndHttpUpload) {
  StartServer(false);
  const V results = Results(Run(SpeedParams("&uptype=http")));
  ASSERT_EQ(results.size(), 2u);
  // Without numsockets or numusockets each direction uses one session; uptype=http changes only
  // the upload's type.
  EXPECT_NE(results[0].find("&type=socket&sktused=1&"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("&type=http&sktused=1&"), std::string::npos) << results[1];
}

TEST_F(SpeedE2eTest, ServerStatisticsMakeAnActReport) {
  StartServer(true);
  const V got = Run(SpeedParams("&groupid=77"));
  const V results = Results(got);
  ASSERT_EQ(results.size(), 2u);
  // With server statistics, the download result gains MTU and retransmission keys and the upload
  // result gains loss keys.
  for (const char* key : {"&mtu=", "&retranto=", "&persto=", "&rtxe=", "&rtxt=", "&rtxb="}) {
    EXPECT_NE(results[0].find(key), std::string::npos) << key;
  }
  for (const char* key : {"&pktooo=", "&byteslost=", "&losse=", "&losst=", "&lossb="}) {
    EXPECT_NE(results[1].find(key), std::string::npos) << key;
  }
  // Here the report id message has no '&' before repid, unlike the speed runs, which is why the
  // key searched below is "repid=".
  EXPECT_TRUE(StartsWith(got.back(), "%%030100012001020000repid=")) << got.back();
  EXPECT_GT(NumberAfter(got.back(), "repid="), 0) << got.back();
  EXPECT_NE(got.back().find("&gid="), std::string::npos) << got.back();
  // The message must end exactly with this text.
  EXPECT_EQ(got.back().substr(got.back().find("&ct=")), "&ct=--&pxy=0") << got.back();
  auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "act");
}

TEST_F(SpeedE2eTest, EfficiencyWithAndWithoutTheFinalReport) {
  StartServer(false);
  const std::string params = "testtype=efficiency&testto=" + server_text_ +
                             "&testtime=400&rttnumtests1=1&rttnumtests2=1&numsockets=1";
  // Efficiency gives a single result, keyed without dir; with finalreport=no a report is still
  // posted and its id is positive.
  V got = Run(params + "&finalreport=no");
  V results = Results(got);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Keys(results[0]), (V{"bw", "qos", "line", "mp", "ap", "route", "fi", "auc", "muc",
                                 "type", "tr", "rmin", "ravg", "rmax", "rnum", "rsam"}));
  EXPECT_TRUE(StartsWith(got.back(), "%%030100012001020000&repid=")) << got.back();
  EXPECT_GT(NumberAfter(got.back(), "&repid="), 0) << got.back();
  EXPECT_EQ(got.back().substr(got.back().find("&tot=")), "&tot=0") << got.back();
  EXPECT_EQ(server_->store().Reports().size(), 1u);

  got = Run(params + "&finalreport=yes");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "%%010100015001020000&ad=-1");
  EXPECT_EQ(got.back(), "%%030100012001020000&repid=-1&tot=0");
  // The same server serves both runs, so the count staying at 1 shows the second run posted
  // nothing, matching its audit of -1 and report id of -1.
  EXPECT_EQ(server_->store().Reports().size(), 1u) << "nothing more was posted";
}

TEST_F(SpeedE2eTest, BadParametersRunNoTest) {
  StartServer(false);
  for (const char* bad : {"testtime=abc", "numsockets=1000", "groupid=x", "rttnumtests=-3",
                          "recbuff=67108865", "sendbuff=-2147483649"}) {
    page_.SendRequest(12, 0, "testtype=speed&testto=" + server_text_ + "&" + bad);
    // Each bad parameter must end in this message prefix within 10 seconds; the agent is expected
    // to refuse before any test starts.
    const V got =
        page_.Until([](const std::string& m) { return StartsWith(m, "%%0101000400"); }, 10000);
    ASSERT_FALSE(got.empty()) << bad;
    // 65 characters are exactly the 20-character header plus the 45-character sentence, so the
    // whole sentence is compared.
    EXPECT_EQ(got.back().substr(0, 65),
              "%%010100040001020000The parameters used for the test are invalid.")
        << bad;
    // Messages with this prefix, such as the direction announcements of a started test, must not
    // appear.
    for (const std::string& m : got) EXPECT_FALSE(StartsWith(m, "%%0101000101")) << bad;
  }
  page_.SendRequest(99, 0);
  // After six refused requests the same page still gets the version answer.
  EXPECT_EQ(page_.Next(), "%%0101000999010200005.46") << "the agent is still there";
}

// The audit header's version number is the asking page's: a page that never asked for the
// version shows 0, whatever another page has negotiated meanwhile.
TEST_F(SpeedE2eTest, AVersionNegotiatedByOnePageIsNotInAnotherPagesAudit) {
  StartServer(false);
  // Returns the version line of the first audit message, or a text naming what was missing, so
  // that a failure shows which case occurred.
  const auto audit_version = [](const V& got) -> std::string {
    for (const std::string& m : got) {
      if (!StartsWith(m, "%%010100015001020000&ad=")) continue;
      const size_t at = m.find("Zorvi Version: ");
      if (at == std::string::npos) return "no version line";
      return m.substr(at, m.find('\n', at) - at);
    }
    return "no audit";
  };
  const std::string params = SpeedParams("&doupload=no&displayspeed=end&numsockets=1");
  // Only page_ sends this request; the two expected answers are consumed here so that Run() below
  // starts on a clean stream.
  ASSERT_TRUE(page_.SendRequest(9, 249, "540", "560"));
  EXPECT_EQ(page_.Next(), "%%0301000249010200005.46");
  EXPECT_EQ(page_.Next(), "%%010100025101000000");

  PageConnection other;
  ASSERT_TRUE(other.Connect(agent_->url()));
  // The second page runs its test after page_ has negotiated, yet must show 0.
  other.SendRequest(12, 0, params);
  const V others =
      other.Until([](const std::string& m) { return StartsWith(m, kReportIdHeader); }, 60000);
  EXPECT_EQ(audit_version(others), "Zorvi Version: 0");
  EXPECT_EQ(audit_version(Run(params)), "Zorvi Version: 546");
}

// The session counts a report carries are its own test's: a test that runs no download
// reports none (1, the least a report states), not the sessions of the test before it.
TEST_F(SpeedE2eTest, SessionCountsOfOneTestDoNotReachTheNextOnesReport) {
  StartServer(false);
  // Reports pile up in one store across both runs, so index 0 is the first run's and index 1 the
  // second's. A missing report is recorded and shown as "no report".
  const auto test_types = [this](size_t report) {
    const auto reports = server_->store().Reports();
    EXPECT_GT(reports.size(), report);
    if (reports.size() <= report) return std::string("no report");
    const auto r = Fields(reports[report].body);
    return r.at("speed.dtesttype") + "|" + r.at("speed.utesttype");
  };
  Run(SpeedParams("&displayspeed=end&doupload=no&numsockets=3"));
  // With no upload, the upload's type shows the least count, "s1 ", and not a count carried over
  // from another test.
  EXPECT_EQ(test_types(0), "s3 |s1 ");
  Run(SpeedParams("&displayspeed=end&dodownload=no&numusockets=2"));
  EXPECT_EQ(test_types(1), "s1 |s2 ");
}

// A test still running when the agent stops is terminated, and its page hears the end of the
// test before its connection closes.
TEST_F(SpeedE2eTest, AnAgentThatStopsStillTellsThePageItsTestEnded) {
  StartServer(false);
  // A test time of 30000 ms keeps the test running long enough for the stop below to land while it
  // runs.
  page_.SendRequest(12, 0, SpeedParams("&doupload=no&testtime=30000"));
  const V started = page_.Until(
      [](const std::string& m) { return StartsWith(m, "%%010100010401020023"); }, 20000);
  ASSERT_FALSE(started.empty());
  // Until returns on a time-out too, so the last message is checked to be the one waited for.
  ASSERT_TRUE(StartsWith(started.back(), "%%010100010401020023")) << started.back();
  // Stopping here, before TearDown, is what is under test; TearDown only destroys the agent
  // afterwards.
  agent_->Stop();
  const V after =
      page_.Until([](const std::string& m) { return StartsWith(m, kResultHeader); }, 5000);
  ASSERT_FALSE(after.empty()) << "the page heard nothing after the stop";
  EXPECT_TRUE(StartsWith(after.back(), kResultHeader)) << after.back();
}

TEST_F(SpeedE2eTest, UnreachableServer) {
  const V got =
      Run("testtype=speed&testto=127.0.0.1:1&testtime=300&rttnumtests1=0"
          "&rttnumtests2=0&rttnumtests=0&doupload=no",
          60000);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "%%010100040001020000The test server cannot be reached. This could be down "
                      "to a loss of Internet/Network connectivity. Please contact the test "
                      "provider and report the issue."),
            got.end());
  // A test that never reached the server gets report id -1.
  EXPECT_EQ(got.back(), "%%030100012001020000&repid=-1");
}

}  // namespace
}  // namespace zorvi::e2e
