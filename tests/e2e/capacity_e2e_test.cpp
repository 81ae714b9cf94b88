// The capacity test end to end: page client → agent → engine → plimsek-server's capacity
// service, and the report the agent posts.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/capacity/capacity_context.h"
#include "engine/capacity/capacity_engine.h"
#include "tests/e2e/agent_fixture.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using V = std::vector<std::string>;

// The agent's messages are compared by exact text or by prefix. kStart must be the third message
// of a run and must never appear for refused parameters.
constexpr const char* kStart = "%%010100010100020000";
constexpr const char* kResultHeader = "%%010100010701020000100";
constexpr const char* kNextStart = "%%010100010101020000";
constexpr const char* kProgressHeader = "%%010100010401020023";
constexpr const char* kReportIdHeader = "%%030100012001020000";

// rfind from position 0 can only match at the start, so this is a prefix test that does not search
// the rest of the string.
bool StartsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

// Returns the digits right after the first occurrence of key, or -1 if key is missing or no digit
// follows. For example, key "&bw=" gives 2010 for "&bw=2010&pps", and -1 for "&bw=x".
long NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  size_t end = at + key.size();
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return end == at + key.size() ? -1
                                : std::stol(text.substr(at + key.size(), end - at - key.size()));
}

// When no message has the prefix this returns messages.size(), so callers compare the result
// against the size before using it as an index.
size_t IndexOf(const V& messages, const std::string& prefix) {
  const auto it = std::find_if(messages.begin(), messages.end(),
                               [&](const std::string& m) { return StartsWith(m, prefix); });
  return static_cast<size_t>(it - messages.begin());
}

class CapacityE2eTest : public ::testing::Test {
 protected:
  void StartServer() {
    testserver::ServerSettings s;
    // The listen ports here are 0. After Start, the HTTP port actually in use is read back through
    // http_port() into server_text_, which becomes testto.
    s.port = 0;
    s.quiet = true;
    s.capacity.listen = 0;
    // 2 Mbit/s: a test that starts above it reaches the limit with its first stream.
    s.capacity_max_bandwidth = 250000;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
  }
  void SetUp() override {
    agent_ = std::make_unique<RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
  }
  void TearDown() override {
    // The override is cleared so quick timings from one test do not carry into the next. The agent
    // is destroyed before the reference server stops.
    engine::SetDefaultCapacityTimingsForTesting(nullptr);
    agent_.reset();
    if (server_) server_->Stop();
  }
  std::string Params(const std::string& extra = "") const {
    // For example, Params("&groupid=31") ends with "&udpinitialubandwidth=300&groupid=31".
    return "testtype=capacity&testto=" + server_text_ +
           "&udppacketsize=500&udpinitialbandwidth=300&udpinitialubandwidth=300" + extra;
  }
  V Run(const std::string& params, int timeout_ms = 60000) {
    // The result of the send is not checked. A failed send shows up as a run without the report-id
    // message.
    page_.SendRequest(12, 0, params);
    // The report-id message ends a complete run and is then the last element. A time-out returns
    // whatever arrived before it.
    return page_.Until([](const std::string& m) { return StartsWith(m, kReportIdHeader); },
                       timeout_ms);
  }
  static V Results(const V& messages) {
    V r;
    for (const std::string& m : messages) {
      if (StartsWith(m, kResultHeader)) r.push_back(m.substr(std::string(kResultHeader).size()));
    }
    return r;
  }

  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  std::unique_ptr<RunningAgent> agent_;
  PageConnection page_;
};

TEST_F(CapacityE2eTest, BothDirectionsWithTheProtocolsOwnTimings) {
  StartServer();
  const V got = Run(Params());
  // At least ten messages are required so that the fixed indexes used below stay in range.
  ASSERT_GE(got.size(), 10u);
  EXPECT_EQ(got[0], "Cap test created");
  EXPECT_EQ(got[1], "Test Init Entered");
  EXPECT_EQ(got[2], kStart) << "the start message comes first";
  const size_t thread = IndexOf(got, "Cap Test Thread");
  const size_t down = IndexOf(got, "%%010100010401020025tt=cpd=down");
  const size_t up = IndexOf(got, "%%010100010401020025tt=cpd=up");
  const size_t first_result = IndexOf(got, kResultHeader);
  ASSERT_LT(up, got.size());
  EXPECT_LT(2u, thread);
  EXPECT_EQ(down, thread + 1);
  EXPECT_LT(down, first_result);
  // The message right after the downstream's result must be kNextStart.
  EXPECT_EQ(got[first_result + 1], kNextStart);
  // The upstream's announcement follows; a progress poll of a held-back run may come first.
  EXPECT_GT(up, first_result + 1);
  for (size_t i = first_result + 2; i < up; ++i) {
    EXPECT_NE(got[i].find("cbw="), std::string::npos)
        << "only progress before the upstream: " << got[i];
  }
  // Between kStart and the thread message, only the repeated status message may appear.
  for (size_t i = 3; i < thread; ++i) EXPECT_EQ(got[i], "%%010100010100000000") << i;

  const V results = Results(got);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(StartsWith(results[0], "&dir=down&bw=")) << results[0];
  EXPECT_TRUE(StartsWith(results[1], "&dir=up&bw=")) << results[1];
  EXPECT_NE(results[0].find("&pps=500&fps=500&init=01"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("&pps=500&fps=500"), std::string::npos) << results[1];
  EXPECT_EQ(results[1].find("&init="), std::string::npos);
  for (const std::string& r : results) {
    // The band 1700–2400 brackets 2000 around the server's 2 Mbit/s cap.
    EXPECT_GT(NumberAfter(r, "&bw="), 1700) << r;
    EXPECT_LT(NumberAfter(r, "&bw="), 2400) << r;
  }

  // A new cycle shows in the progress, with the direction it belongs to.
  bool down_cycle = false, up_cycle = false;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& m = got[i];
    if (!StartsWith(m, kProgressHeader)) continue;
    // A progress message counts as a new cycle only if it shows tc=1 and the 2000000 target.
    if (m.find("&tc=1&tbw=2000000&abw=") == std::string::npos) continue;
    EXPECT_NE(m.find("&ls="), std::string::npos);
    EXPECT_NE(m.find("&tpktps=500&apktps="), std::string::npos) << m;
    // The direction also depends on position: down must come before the first result, and up must
    // come after the upstream announcement.
    if (i < first_result && m.find("&d=d") != std::string::npos) down_cycle = true;
    if (i > up && m.find("&d=u") != std::string::npos) up_cycle = true;
  }
  EXPECT_TRUE(down_cycle);
  EXPECT_TRUE(up_cycle);

  ASSERT_GE(got.size(), 2u);
  // A complete run ends with the audit second to last and the report id last.
  EXPECT_TRUE(StartsWith(got[got.size() - 2], "%%010100015001020000&ad=\n\nCapacity Test Audit\n"))
      << got[got.size() - 2].substr(0, 80);
  EXPECT_NE(got[got.size() - 2].find("UDP upstream capacity is around "), std::string::npos);
  EXPECT_TRUE(StartsWith(got.back(), "%%030100012001020000&repid=")) << got.back();
  const long report_id = NumberAfter(got.back(), "&repid=");
  EXPECT_GT(report_id, 0);
  // After the report id, the two handle-deletion messages are read one by one with Next's 5 s
  // default.
  EXPECT_EQ(page_.Next(), "Down Handle Deleted");
  EXPECT_EQ(page_.Next(), "Upstream Handle Deleted");

  // Exactly one report must be stored, and its id must match the repid the page received.
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "capacity");
  EXPECT_EQ(reports[0].id, report_id);
  const std::string& body = reports[0].body;
  for (const char* key :
       {"&capacity.dcapacity=", "&capacity.dpackets=500", "&capacity.dmaxbandwidth=48000000",
        "&capacity.ucapacity=", "&capacity.upackets=500", "&capacity.packetsize=500&capacity.qos=",
        "&detail.packetsize=500&detail.dtg=250000,250000&detail.dac=", "&detail.dms=",
        "&detail.utg=250000,250000", "&detail.uby=500,", "&detail.console="}) {
    EXPECT_NE(body.find(key), std::string::npos) << key;
  }
}

TEST_F(CapacityE2eTest, ServerVanishingBeforeTheUpstreamStillReportsTheDownstream) {
  StartServer();
  // Every wait is shortened so that the path where the server disappears finishes well within the
  // two 30 s Untils.
  engine::CapacityTimings quick;
  quick.info_wait_ms = 300;
  quick.first_data_wait_ms = 300;
  quick.next_data_wait_ms = 200;
  quick.ack_wait_ms = 300;
  quick.result_pause_ms = 50;
  quick.result_wait_ms = 300;
  quick.result_resend_pause_ms = 50;
  quick.cycle_pause_ms = 50;
  quick.pretest_stream_ms = 300;
  quick.final_stream_ms = 400;
  quick.receive_slice_ms = 50;
  engine::SetDefaultCapacityTimingsForTesting(&quick);
  page_.SendRequest(12, 0, Params("&groupid=31"));
  // Since only the downstream result carries "&init=01", collecting stops right after the
  // downstream finishes.
  V got = page_.Until([](const std::string& m) { return m.find("&init=01") != std::string::npos; },
                      30000);
  ASSERT_FALSE(got.empty());
  ASSERT_NE(got.back().find("&dir=down&bw="), std::string::npos) << got.back();
  // The capacity service stops between the two directions, so the upstream cannot obtain server
  // info.
  server_->capacity_service()->Stop();
  const V rest =
      page_.Until([](const std::string& m) { return StartsWith(m, kReportIdHeader); }, 30000);
  ASSERT_GE(rest.size(), 3u);
  // The upstream could not start: the last result message repeats the downstream's text, then
  // the engine's error, the audit and the report id.
  const size_t last = rest.size() - 1;
  EXPECT_TRUE(StartsWith(rest[last - 3], std::string(kResultHeader) + "&dir=down&bw="))
      << rest[last - 3];
  EXPECT_TRUE(StartsWith(rest[last - 2], "%%010100040001020000The test server cannot be reached."))
      << rest[last - 2];
  EXPECT_TRUE(StartsWith(rest[last - 1], "%%010100015001020000&ad="));
  EXPECT_NE(rest[last - 1].find("Failed to obtain capacity test server info\n"), std::string::npos);
  // Here the report-id header is followed directly by "repid=", without the leading "&" of the
  // first test.
  EXPECT_TRUE(StartsWith(rest[last], "%%030100012001020000repid=")) << rest[last];
  EXPECT_GT(NumberAfter(rest[last], "repid="), 0) << "the report went out";
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("&testid=31&capacity.dcapacity="), std::string::npos)
      << reports[0].body.substr(0, 300);
  EXPECT_EQ(reports[0].body.find("&capacity.ucapacity="), std::string::npos);
}

TEST_F(CapacityE2eTest, BadParametersRunNoTest) {
  StartServer();
  for (const char* bad : {"udppacketsize=abc", "udppacketsize=20", "udpinitialbandwidth=-5",
                          "udpmaxubandwidth=9999999999", "confirmations=x", "significantloss=300",
                          "noloss=-1", "losswait=60001"}) {
    // Each bad value is sent alone, with only testto, so it alone must cause the refusal.
    page_.SendRequest(12, 0, "testtype=capacity&testto=" + server_text_ + "&" + bad);
    const V got =
        page_.Until([](const std::string& m) { return StartsWith(m, "%%0101000400"); }, 10000);
    ASSERT_FALSE(got.empty()) << bad;
    // 65 characters are the 20-character header plus the 45-character sentence ending at
    // "invalid.".
    EXPECT_EQ(got.back().substr(0, 65),
              "%%010100040001020000The parameters used for the test are invalid.")
        << bad;
    for (const std::string& m : got) EXPECT_NE(m, kStart) << bad;
  }
  // A type 99 request must still be answered after all eight refusals.
  page_.SendRequest(99, 0);
  EXPECT_EQ(page_.Next(), "%%0101000999010200005.46") << "the agent is still there";
  // None of the refused requests may store a report.
  EXPECT_TRUE(server_->store().Reports().empty());
}

}  // namespace
}  // namespace zorvi::e2e
