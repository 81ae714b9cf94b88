// The VoIP test end to end: page client → agent → engine → plimsek-server's VoIP and SIP ports.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_state.h"
#include "engine/voip/voip_engine.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/child_process.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using V = std::vector<std::string>;

// The results message's fixed head; Results() strips it and the rest is the "&key=value" text that
// Field() reads.
constexpr const char* kResultHeader = "%%010100010701020000100";
// Lead of the last message of a run, followed by the id of the report the page was given; the
// tests compare that id with the one the server stored.
constexpr const char* kReportIdLead = "%%020100012001020000&repid=";
// Head shared by every notice; Notices() collects each message that begins with it, in arrival
// order.
constexpr const char* kNotice = "%%010100040001020000";
constexpr const char* kUpstreamNotice =
    "%%010100040001020000Some upstream results could not be retrieved. This indicates that the "
    "port required for testing is blocked.";
constexpr const char* kDownstreamNotice =
    "%%010100040001020000Some downstream results could not be retrieved. This indicates that the "
    "port required for testing is blocked.";
constexpr const char* kServerUnreachable =
    "%%010100040001020000The test server cannot be reached. This could be down to a loss of "
    "Internet/Network connectivity. Please contact the test provider and report the issue.";

bool StartsWith(const std::string& s, const std::string& p) {
  // rfind from position 0 can only match at the start, so this is a prefix test; an empty p always
  // matches.
  return s.rfind(p, 0) == 0;
}

// The value of key in a result text ("&uploss=2.0&…" → "2.0"), or "" when absent.
std::string Field(const std::string& text, const std::string& key) {
  // The key is searched between '&' and '=', so "loss" does not match inside "&uploss=" and only
  // the first occurrence counts.
  const size_t at = text.find("&" + key + "=");
  if (at == std::string::npos) return "";
  // Skips the key and its '&' and '='. For "&uploss=2.0&dwloss=0.0" and key "uploss": at is 0,
  // from is 0 + 6 + 2 = 8, the next '&' is at 11, and the value is substr(8, 3), "2.0".
  const size_t from = at + key.size() + 2;
  // For the last field find returns npos, the count wraps to a huge value, and substr takes the
  // rest of the text.
  return text.substr(from, text.find('&', from) - from);
}

size_t Entries(const std::string& list) {
  // Comma-separated entry count: "" gives 0 and "-,3,-" gives 3.
  return list.empty() ? 0 : static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

// Each test gets a fresh agent and page in SetUp; a test must call StartServer before Run, because
// Run sends server_text_ as the test target.
class VoipE2eTest : public ::testing::Test {
 protected:
  // The settings are taken by value so port and quiet can be forced without touching the caller's
  // copy; server_text_ is built from the port the started server reports.
  void StartServer(testserver::ServerSettings s) {
    s.port = 0;
    s.quiet = true;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
  }
  // Opens the upload, download and SIP ports of the VoIP service with listen 0, with an optional
  // impairment per direction; none by default.
  static testserver::ServerSettings AllPorts(const testserver::VoipImpairment& up = {},
                                             const testserver::VoipImpairment& down = {}) {
    testserver::ServerSettings s;
    s.voip.upload_listen = 0;
    s.voip.download_listen = 0;
    s.voip.sip_listen = 0;
    s.voip.upstream = up;
    s.voip.downstream = down;
    return s;
  }
  void SetUp() override {
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
  }
  void TearDown() override {
    // The agent goes first so no test is running when the server stops, and the VoIP timeout is
    // set back to 0 so a shortened one does not carry into the next test.
    agent_.reset();
    if (server_) server_->Stop();
    engine::SetVoipTimeoutMsForTesting(0);
  }

  V Run(const std::string& extra, int timeout_ms = 60000) {
    page_.SendRequest(12, 0, "testtype=voip&testto=" + server_text_ + extra);
    // Collects the page's messages up to and including the one that ends a run; the report-id
    // message begins with "%%0201000120".
    return page_.Until(
        [](const std::string& m) {
          return StartsWith(m, "%%0201000120") || StartsWith(m, "%%0301000120");
        },
        timeout_ms);
  }
  static std::string Results(const V& got) {
    for (const std::string& m : got) {
      // Only the first results message counts; "" when there is none, which makes every Field()
      // lookup "".
      if (StartsWith(m, kResultHeader)) return m.substr(std::string(kResultHeader).size());
    }
    return "";
  }
  static V Notices(const V& got) {
    V n;
    for (const std::string& m : got) {
      if (StartsWith(m, kNotice)) n.push_back(m);
    }
    return n;
  }

  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
};

TEST_F(VoipE2eTest, TwoLinesForTenSecondsWithSipAndEveryDetailEntry) {
  // Two lines at 50 packets a second for 10 s give 2 × 50 × 10 = 1000 entries in each per-packet
  // list, and siptests=RIBF asks for every SIP field, so every key of the results appears.
  StartServer(AllPorts());
  const V got =
      Run("&lines=2&packetspersecond=50&simulationseconds=10&siptests=RIBF&siptype=udp"
          "&rttnumtests=2&groupid=-1");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "%%010100010100020000") << "the start message comes first";
  const auto step = std::find(got.begin(), got.end(), "%%010100010601000000");
  ASSERT_NE(step, got.end());
  ASSERT_GE(step - got.begin(), 1);
  EXPECT_EQ(*(step - 1), "%%010100010401020000100");
  // The streamed message is only evaluated on failure, when the list of notices is not empty.
  EXPECT_TRUE(Notices(got).empty()) << Notices(got)[0];
  const std::string r = Results(got);
  ASSERT_FALSE(r.empty());
  V keys;
  // Each '&' starts a key that ends at the next '='; the comparison below checks both the order
  // and the number of keys.
  for (size_t at = r.find('&'); at != std::string::npos; at = r.find('&', at + 1)) {
    keys.push_back(r.substr(at + 1, r.find('=', at) - at - 1));
  }
  EXPECT_EQ(keys, (V{"rttmin",  "rttav",  "rttmax", "upmaxjit", "upavgjit", "dwmaxjit", "dwavgjit",
                     "uporder", "uploss", "updisc", "dworder",  "dwloss",   "dwdisc",   "mos",
                     "dmos",    "reg",    "inv",    "bye",      "alg",      "rttraw",   "jdu",
                     "jdd",     "vlu",    "vld",    "lines"}));
  EXPECT_EQ(Field(r, "alg"), "N");
  EXPECT_EQ(Field(r, "uploss"), "0.0");
  EXPECT_EQ(Field(r, "dwloss"), "0.0");
  EXPECT_EQ(Field(r, "lines"), "2");
  for (const char* key : {"jdu", "jdd", "vlu", "vld"}) {
    const std::string list = Field(r, key);
    EXPECT_EQ(Entries(list), 1000u) << key;
    EXPECT_EQ(list.find_first_of("?e"), std::string::npos) << key;
    // Wrapping the list in commas lets the first and last entries match ",-," too; "-" marks a
    // packet that did not arrive.
    EXPECT_EQ(("," + list + ",").find(",-,"), std::string::npos) << key << ": nothing lost";
  }
  // The audit text is the second-to-last message, just before the report id.
  EXPECT_TRUE(StartsWith(got[got.size() - 2], "%%010100015001020000&ad=\n\nVoIP Test Audit\n"))
      << got[got.size() - 2].substr(0, 80);
  EXPECT_TRUE(StartsWith(got.back(), kReportIdLead)) << got.back();
  EXPECT_NE(got.back(), std::string(kReportIdLead) + "-1");
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "voip");
  EXPECT_NE(reports[0].body.find("&voip.sipalgfw=N&"), std::string::npos);
}

TEST_F(VoipE2eTest, InjectedLossAndSwappedPairsShowExactly) {
  testserver::VoipImpairment i;
  // With the default rate a 2 s run carries 100 packets a direction; dropping every 50th loses 2
  // of them, so both loss figures read 2.0.
  i.drop_every = 50;        // 2 of 100: 2 %
  i.swap_pairs = {10, 30};  // 2 of 100 out of order
  StartServer(AllPorts(i, i));
  // A short engine timeout keeps the wait for the dropped packets brief.
  engine::SetVoipTimeoutMsForTesting(1000);
  const std::string r = Results(Run("&simulationseconds=2&rttnumtests=0&groupid=5"));
  EXPECT_EQ(Field(r, "uploss"), "2.0") << r.substr(0, 300);
  EXPECT_EQ(Field(r, "dwloss"), "2.0");
  EXPECT_EQ(Field(r, "uporder"), "98.0");
  EXPECT_EQ(Field(r, "dworder"), "98.0");
  EXPECT_EQ(Field(r, "alg"), "n/a");
  const std::string vld = Field(r, "vld");
  // Exactly the two dropped downstream packets show as "-" in the downstream list.
  EXPECT_EQ(std::count(vld.begin(), vld.end(), '-'), 2) << vld;
}

// The parameter picks the jitter mode: true asks for r3=yes, false for r3=no.
class VoipJitterE2eTest : public VoipE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VoipJitterE2eTest, DelayPatternGivesItsJitterWithinATenthOfAMs) {
  const bool rfc = GetParam();
  testserver::VoipImpairment i;
  i.delay_pattern_ms = {0, 6, 2};
  StartServer(AllPorts(i, i));
  // The jitter the pattern gives 100 packets (transits 0, 6, 2, 0, 6, 2, …), in ms.
  std::vector<double> transit;
  // Transit times cycle through the pattern by packet index: 34 packets at 0, 33 at 6 and 33 at 2.
  for (int k = 0; k < 100; ++k) transit.push_back(i.delay_pattern_ms[k % 3]);
  double expected = 0;
  if (rfc) {
    double j16 = 0, sum = 0;
    for (size_t k = 0; k < transit.size(); ++k) {
      // Running estimate kept in sixteenths of a ms; the first packet is compared with itself and
      // adds nothing. Trace: k=1, D=6 gives 0 + 6 − 0 = 6; k=2, D=4 gives 6 + 4 − 0 = 10; k=3, D=2
      // gives 10 + 2 − 1 = 11.
      j16 += std::fabs(transit[k] - transit[k == 0 ? 0 : k - 1]) - std::floor((j16 + 8) / 16);
      sum += j16;
    }
    // The mean of the per-packet estimates, converted from sixteenths back to ms.
    expected = sum / (transit.size() * 16.0);
  } else {
    // Mean absolute deviation of the transits: mean = (33·6 + 33·2)/100 = 2.64; deviation =
    // (34·2.64 + 33·3.36 + 33·0.64)/100 = 2.2176 ms.
    double mean = 0, dev = 0;
    for (double t : transit) mean += t / transit.size();
    for (double t : transit) dev += std::fabs(t - mean) / transit.size();
    expected = dev;
  }
  double up = -1, down = -1;
  // A thread held back for a moment can spoil one run; a fault spoils both.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string r = Results(
        Run(std::string("&simulationseconds=2&rttnumtests=0") + (rfc ? "&r3=yes" : "&r3=no")));
    // The leading "0" makes an absent field parse as 0 instead of throwing; "1.5" becomes "01.5",
    // the same number.
    up = std::stod("0" + Field(r, "upavgjit"));
    down = std::stod("0" + Field(r, "dwavgjit"));
    // The second run only happens when the first misses; the values checked below are those of the
    // last run.
    if (std::fabs(up - expected) <= 0.1 && std::fabs(down - expected) <= 0.1) break;
  }
  // The small extra margin lets a printed value exactly 0.1 away still pass.
  EXPECT_NEAR(up, expected, 0.1 + 1e-9) << (rfc ? "RFC 3550" : "deviation");
  EXPECT_NEAR(down, expected, 0.1 + 1e-9) << (rfc ? "RFC 3550" : "deviation");
}

INSTANTIATE_TEST_SUITE_P(BothModes, VoipJitterE2eTest, ::testing::Values(false, true));

TEST_F(VoipE2eTest, ServerWithoutADownloadPortRunsTheUpstreamOnly) {
  testserver::ServerSettings s;
  s.voip.upload_listen = 0;
  // Only the upload port is opened: neither the download nor the SIP port is listening.
  StartServer(s);
  const V got = Run("&simulationseconds=1&rttnumtests=1");
  const std::string r = Results(got);
  EXPECT_FALSE(Field(r, "uporder").empty());
  EXPECT_TRUE(Field(r, "dworder").empty());
  EXPECT_TRUE(Field(r, "dwmaxjit").empty());
  // No SIP method was asked for ("siptests" is empty): their results are missing too.
  EXPECT_EQ(Notices(got),
            (V{std::string(kNotice) +
                   "Some SIP results could not be retrieved. This could be due to a timeout or a "
                   "port being blocked.",
               std::string(kNotice) +
                   "Some downstream results could not be retrieved. This indicates that the port "
                   "required for testing is blocked."}));
}

TEST_F(VoipE2eTest, UnansweredSessionStartsPostTheErrorReportAndSendTheNotices) {
  testserver::ServerSettings s;
  // Both VoIP ports the configuration hands out point at 1, while the HTTP port still answers, so
  // reports can still be posted.
  s.ports.voip = 1;  // nothing answers on port 1
  s.ports.voip_upload = 1;
  StartServer(s);
  engine::SetVoipTimeoutMsForTesting(300);
  const V got = Run("&simulationseconds=1&rttnumtests=1");
  const V notices = Notices(got);
  EXPECT_NE(std::find(notices.begin(), notices.end(), kUpstreamNotice), notices.end());
  EXPECT_NE(std::find(notices.begin(), notices.end(), kDownstreamNotice), notices.end());
  EXPECT_EQ(std::find(notices.begin(), notices.end(), kServerUnreachable), notices.end())
      << "the server answered the configuration and takes the report";
  const std::string r = Results(got);
  EXPECT_FALSE(r.empty()) << "the results message is still sent";
  EXPECT_FALSE(Field(r, "rttmin").empty()) << "with what was measured";
  // The error reports are posted before the test ends, and the VoIP report after them.
  int error_reports = 0, voip_reports = 0, voip_id = -1;
  // Counts the error reports that carry the connect failure, and takes the id of the VoIP report
  // the page should be told.
  for (const auto& report : server_->store().Reports()) {
    if (report.plugin == "error" &&
        report.body.find("&error.desc=VoIP: Could not connect to VoIP port&") !=
            std::string::npos) {
      ++error_reports;
    }
    if (report.plugin == "voip") {
      ++voip_reports;
      voip_id = static_cast<int>(report.id);
    }
  }
  // One error report for each direction that could not connect.
  EXPECT_EQ(error_reports, 2);
  ASSERT_EQ(voip_reports, 1);
  EXPECT_EQ(got.back(), std::string(kReportIdLead) + std::to_string(voip_id));
}

TEST_F(VoipE2eTest, ADirectionThatFailsKeepsTheOther) {
  // The upload port answers nothing: the upstream gives up after three requests of 300 ms,
  // while the downstream streams on for 3 s. The page gets the downstream's figures, the notice
  // for the upstream, and the report's id; "F" alone ran no check, which is no "not detected".
  testserver::ServerSettings s = AllPorts();
  // The upload port is closed and the configuration sends the agent to port 1 instead; the
  // download and SIP ports stay open.
  s.voip.upload_listen.reset();
  s.ports.voip_upload = 1;
  StartServer(s);
  engine::SetVoipTimeoutMsForTesting(300);
  const V got = Run("&simulationseconds=3&rttnumtests=1&siptests=F");
  const V notices = Notices(got);
  EXPECT_NE(std::find(notices.begin(), notices.end(), kUpstreamNotice), notices.end());
  EXPECT_EQ(std::find(notices.begin(), notices.end(), kDownstreamNotice), notices.end());
  EXPECT_EQ(std::find(notices.begin(), notices.end(), kServerUnreachable), notices.end())
      << "a failed direction is not a failed test";
  const std::string r = Results(got);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(Field(r, "dwloss"), "0.0") << r.substr(0, 300);
  EXPECT_EQ(Field(r, "dworder"), "100.0");
  EXPECT_FALSE(Field(r, "dwavgjit").empty());
  EXPECT_TRUE(Field(r, "uploss").empty());
  EXPECT_FALSE(Field(r, "rttmin").empty());
  EXPECT_EQ(Field(r, "alg"), "n/a");
  const std::string vld = Field(r, "vld");
  // One entry per packet of the 3 s stream, 150 in all, and none of them lost, unknown or in
  // error.
  EXPECT_EQ(Entries(vld), 150u);
  EXPECT_EQ(vld.find_first_of("-?e"), std::string::npos) << vld;
  const std::string vlu = Field(r, "vlu");
  EXPECT_EQ(Entries(vlu), 150u);
  // Nothing but "-" and commas: every upstream packet is marked lost.
  EXPECT_EQ(vlu.find_first_not_of("-,"), std::string::npos) << "nothing reached the server";
  const auto reports = server_->store().Reports();
  int voip_id = -1;
  for (const auto& report : reports) {
    if (report.plugin != "voip") continue;
    voip_id = static_cast<int>(report.id);
    EXPECT_NE(report.body.find("&voip.dloss=0.00&"), std::string::npos);
    EXPECT_NE(report.body.find("&voip.sipalgfw=NA&"), std::string::npos);
  }
  ASSERT_GT(voip_id, 0);
  EXPECT_EQ(got.back(), std::string(kReportIdLead) + std::to_string(voip_id));
}

TEST_F(VoipE2eTest, OtherSipTransportsRunAsUdpAndOtherLettersAreIgnored) {
  StartServer(AllPorts());
  // The 20 s limit is enough for this 1 s run; the letters x and z match no SIP test, while R and
  // B do run.
  const V got = Run("&simulationseconds=1&rttnumtests=0&siptype=sctp&siptests=xRzB", 20000);
  const std::string r = Results(got);
  ASSERT_FALSE(r.empty());
  EXPECT_FALSE(Field(r, "reg").empty()) << r.substr(0, 300);
  EXPECT_TRUE(Field(r, "inv").empty()) << "no I asked for";
  EXPECT_FALSE(Field(r, "bye").empty());
  EXPECT_EQ(Field(r, "alg"), "n/a") << "no F asked for";
  std::string audit;
  for (const std::string& m : got) {
    if (StartsWith(m, "%%010100015001020000&ad=")) audit = m;
  }
  EXPECT_NE(audit.find("SIP sending: REGISTER"), std::string::npos);
  // The audit carries this line only when SIP runs over TCP; its absence shows the run used UDP.
  EXPECT_EQ(audit.find("Opening SIP socket"), std::string::npos) << "UDP, not TCP";
}

TEST_F(VoipE2eTest, AnAgentThatStopsTerminatesTheTest) {
  StartServer(AllPorts());
  page_.SendRequest(
      12, 0, "testtype=voip&testto=" + server_text_ + "&simulationseconds=600&rttnumtests=0");
  const V started = page_.Until(
      [](const std::string& m) {
        // The progress head is 20 characters long; the run counts as started once the value after
        // it is no longer "000".
        return StartsWith(m, "%%010100010401020023") && m.size() > 20 && m.substr(20) != "000";
      },
      20000);
  ASSERT_FALSE(started.empty());
  const auto before = std::chrono::steady_clock::now();
  agent_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // After the stop, the agent's step code reads "09".
  EXPECT_EQ(agent::CurrentStepCode(), "09");
}

TEST_F(VoipE2eTest, BadParametersRunNoTest) {
  StartServer(AllPorts());
  // Each bad parameter must be rejected on its own; no request here starts a test.
  for (const char* bad : {"lines=abc", "packetspersecond=0", "simulationseconds=-4",
                          "bytesperpacket=x", "lines=300&packetspersecond=300"}) {
    page_.SendRequest(12, 0, "testtype=voip&testto=" + server_text_ + "&" + bad);
    const V got =
        page_.Until([](const std::string& m) { return StartsWith(m, "%%0101000400"); }, 10000);
    ASSERT_FALSE(got.empty()) << bad;
    // The 20-character head plus the 45 characters of the sentence make the 65 compared.
    EXPECT_EQ(got.back().substr(0, 65),
              "%%010100040001020000The parameters used for the test are invalid.")
        << bad;
    // "%%0101000101" is the start message's head, so its absence shows no test began.
    for (const std::string& m : got) EXPECT_FALSE(StartsWith(m, "%%0101000101")) << bad;
  }
  // Request 99 is answered with the version, showing the agent survived the rejected requests; no
  // report reaches the server.
  page_.SendRequest(99, 0);
  EXPECT_EQ(page_.Next(), "%%0101000999010200005.46") << "the agent is still there";
  EXPECT_TRUE(server_->store().Reports().empty());
}

// The largest value the kernel reports for key ("VmHWM", "VmRSS") in /proc/<pid>/status, in kB;
// -1 when it cannot be read.
long ProcessKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The match includes the ':' so one key cannot match a longer one; strtol skips the spaces
    // after it and stops at " kB". The result is -1 when the file cannot be opened or the key is
    // missing.
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// True in AddressSanitizer or ThreadSanitizer builds, whether the compiler signals them through
// macros or through __has_feature.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// A page asks for 1000 lines of 32 packets a second for an hour: 115 million packets, whose
// per-packet lists once took gigabytes (and a failed allocation ended the agent). The engine
// carries at most 300000 packets a test, and the lists stop there; the agent program stays small
// and answers the next page.
TEST(VoipAgentProgramTest, AGiantRequestKeepsTheAgentSmallAndServing) {
  testing::TempDir dir;
  testserver::ServerSettings s;  // no VoIP ports: both streams end at once, the lists remain
  s.port = 0;
  s.quiet = true;
  testserver::Server server(s);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const int port = FreePortPair();
  const std::string zorvi = ZORVI_BINARY;
  ChildProcess agent(
      zorvi, {zorvi, "-p" + std::to_string(port)},
      {{"ZORVI_PROGRAM_DIR", dir.path()}, {"ZORVI_LOCK_FILE", dir.File("zorvi.lock")}}, dir.path());
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  PageConnection page;
  // Up to 250 tries 20 ms apart, about 5 s, for the agent to start listening.
  for (int i = 0; i < 250 && !page.Connect(url); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(page.client().connected()) << "the agent program did not start";
  // Under a sanitizer the program's own start-up costs more: the bound is on top of it.
  const long base_kb = kSanitized ? ProcessKb(agent.pid(), "VmRSS") : 0;

  page.SendRequest(12, 0,
                   "testtype=voip&testto=127.0.0.1:" + std::to_string(server.http_port()) +
                       "&lines=1000&packetspersecond=32&simulationseconds=3600&rttnumtests=0");
  const V got = page.Until(
      [](const std::string& m) {
        return StartsWith(m, "%%0201000120") || StartsWith(m, "%%0301000120");
      },
      60000);
  std::string r;
  for (const std::string& m : got) {
    if (StartsWith(m, kResultHeader)) r = m.substr(std::string(kResultHeader).size());
  }
  ASSERT_FALSE(r.empty()) << "no results";
  for (const char* key : {"jdu", "jdd", "vlu", "vld"}) {
    const std::string list = Field(r, key);
    // Each list is cut at the engine's per-test cap, however many packets were asked for.
    EXPECT_EQ(Entries(list), engine::kVoipMaxPacketsPerTest) << key;
    // 32000 packets a second for 9 s: the engine's shortened test, then the page's positions.
    EXPECT_EQ(list.find('?'), 2 * size_t{288000}) << key;
  }
  EXPECT_EQ(Field(r, "lines"), "1000");

  ASSERT_TRUE(page.SendRequest(99, 0));
  EXPECT_EQ(page.Next(5000), "%%0101000999010200005.46");
  const long peak_kb = ProcessKb(agent.pid(), "VmHWM");
  ASSERT_GT(peak_kb, 0);
  // The peak resident set, less the sanitizer's start-up, must stay under 200 × 1024 kB.
  EXPECT_LT(peak_kb - base_kb, 200 * 1024) << "peak resident set " << peak_kb << " kB";
  // Exit status 0 after SIGTERM shows the agent ended normally and did not die of a failed
  // allocation.
  EXPECT_EQ(agent.Stop(SIGTERM), 0);
  server.Stop();
}

}  // namespace
}  // namespace zorvi::e2e
