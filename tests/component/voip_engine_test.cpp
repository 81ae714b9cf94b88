// The VoIP engine against plimsek-server's VoIP and SIP ports on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "engine/serverconfig/server_config_cache.h"
#include "voip_component.h"

namespace zorvi::component {
namespace {

// With every port served and every option at its default, this run must complete both streams, the
// three SIP transactions, the RTT probe and one report, and each check below reads a different
// getter or the log.
TEST_F(VoipComponentTest, BothStreamsSipAndTheReport) {
  StartServer(AllPorts());
  Run(VoipOptions{});
  ASSERT_EQ(Status(), engine::kStatusComplete) << VoipEngineLog();
  const VoipFigures f = Figures();
  ASSERT_EQ(f.up_rc, 0);
  ASSERT_EQ(f.down_rc, 0);
  // Loss and order are in hundredths of a percent: 10000 means all packets arrived in order, and 0
  // means none were lost.
  EXPECT_EQ(f.up_order, 10000);
  EXPECT_EQ(f.up_loss, 0);
  EXPECT_EQ(f.down_order, 10000);
  EXPECT_EQ(f.down_loss, 0);
  // Loopback adds no jitter of its own; a held-back thread may add some.
  EXPECT_LE(f.up_avg, 20);
  EXPECT_LE(f.down_avg, 20);
  EXPECT_GE(f.reg, 0);
  EXPECT_GE(f.inv, 0);
  EXPECT_GE(f.bye, 0);
  EXPECT_EQ(f.alg, 0) << "the echo came back as it was sent";
  int32_t mn = 0, avg = 0, mx = 0, count = 0;
  // The null argument skips one output; the count of 2 is what a default run's RTT probe yields
  // here.
  ASSERT_EQ(engine::GetVoipRtt(test_.get(), &mn, &avg, &mx, nullptr, &count), 0);
  EXPECT_EQ(count, 2);
  int32_t up_mos = 0, down_mos = 0, report_id = -1;
  EXPECT_EQ(engine::GetVoipUpMos(test_.get(), &up_mos), 0);
  EXPECT_EQ(engine::GetVoipDownMos(test_.get(), &down_mos), 0);
  EXPECT_GE(up_mos, 40);
  EXPECT_GE(down_mos, 40);
  EXPECT_EQ(engine::GetVoipReportId(test_.get(), &report_id), 0);
  EXPECT_GT(report_id, 0);

  // Each line is searched as a substring, so the ones ending in "=" or "at " only prove that the
  // message appeared, not its value.
  const std::string log = VoipEngineLog();
  for (const char* line :
       {"Measuring RTT\n", "SIP sending: REGISTER\r\n", "SIP response: 200\r\n",
        "  Start Send Session. Server IP=127.0.0.1 UDP port=", "  Send Session started OK\n",
        "  Receive Session started OK\n", "VOIP download: 50 of 50 packets received\r\n",
        "\nUpstream:", "\nDownstream:", "SIP ALG test returned 0\n", "EndVoIPTestSession at "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  const auto reports = server().store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "voip");
  const std::string& body = reports[0].body;
  for (const char* key :
       {"&testto=127.0.0.1&",
        "&voip.jitter=", "&voip.djitter=", "&voip.ddiscards=", "&voip.sipalgfw=N",
        "&voip.rttmin=", "&detail.jtr=", "&detail.dloss=", "Upload%20Voip%20packet%20detail"}) {
    EXPECT_NE(body.find(key), std::string::npos) << key;
  }
  // A REGISTER with no 200 in time is reported as -1, so its absence shows REGISTER got a measured
  // time.
  EXPECT_EQ(body.find("&voip.register=-1"), std::string::npos);
}

// The download port streams only to a source that showed it receives: the engine's HTTP
// exchanges show it for its address, and where they do not count (cookie_only, as for an agent
// behind a proxy) the engine answers the port's cookie and gets the stream all the same.
TEST_F(VoipComponentTest, TheDownstreamGoesOnlyToASourceThatShowedItReceives) {
  // Both passes run in one test body, so each pass must tear down everything the previous one
  // left.
  for (const bool cookie_only : {false, true}) {
    SCOPED_TRACE(cookie_only ? "cookie only" : "HTTP counts");
    testserver::ServerSettings settings = AllPorts();
    settings.voip.cookie_only = cookie_only;
    StartServer(settings);
    VoipOptions o;
    o.rtt = 0;
    Run(o);
    ASSERT_EQ(Status(), engine::kStatusComplete) << VoipEngineLog();
    const VoipFigures f = Figures();
    ASSERT_EQ(f.down_rc, 0);
    EXPECT_EQ(f.down_loss, 0);
    EXPECT_NE(VoipEngineLog().find("VOIP download: 50 of 50 packets received\r\n"),
              std::string::npos);
    testserver::VoipDownloadService* download = server().voip_services().download();
    ASSERT_NE(download, nullptr);
    // The port issues its cookie challenge only when HTTP exchanges do not count, so exactly one
    // challenge is expected with cookie_only and none otherwise.
    EXPECT_EQ(download->challenged(), cookie_only ? 1u : 0u);
    EXPECT_EQ(download->counters().sessions, 1u);
    // Drops the test and the server and clears the config cache so the next pass cannot reuse the
    // first server's settings; LogInit then gives the next pass an empty log to search.
    test_.Reset();
    server_.reset();
    engine::ClearServerConfigCache();
    ASSERT_EQ(engine::LogInit(1 << 22), 0);
  }
}

TEST_F(VoipComponentTest, LossAndOrderFromTheImpairmentsInBothDirections) {
  testserver::VoipImpairment i;
  // Of 100 packets per direction, 10 are dropped, which makes a loss of 1000 hundredths of a
  // percent; swapping 40 and 41 leaves 99 of 100 in order, so order is 9900.
  i.drop_every = 10;    // 9, 19, …, 99: 10 %
  i.swap_pairs = {40};  // 41 before 40: one packet out of order
  StartServer(AllPorts(i, i));
  VoipOptions o;
  o.lines = 2;  // 100 packets a second
  o.rtt = 0;
  o.sip_register = o.sip_invite = o.sip_bye = false;
  Run(o);
  ASSERT_EQ(Status(), engine::kStatusComplete) << VoipEngineLog();
  const VoipFigures f = Figures();
  ASSERT_EQ(f.up_rc, 0);
  ASSERT_EQ(f.down_rc, 0);
  EXPECT_EQ(f.up_loss, 1000);
  EXPECT_EQ(f.down_loss, 1000);
  EXPECT_EQ(f.up_order, 9900);
  EXPECT_EQ(f.down_order, 9900);
  int32_t flags[100];
  ASSERT_EQ(engine::GetVoipDownLossFlags(test_.get(), flags, 0, 100), 0);
  // Flag k marks packet k, so k = 9, 19, …, 99, where (k + 1) % 10 == 0, are the dropped ones.
  for (int k = 0; k < 100; ++k) EXPECT_EQ(flags[k], (k + 1) % 10 == 0 ? 1 : 0) << k;
  EXPECT_NE(VoipEngineLog().find("Not doing SIP tests\n"), std::string::npos);
}

// A known delay pattern gives a known jitter in both modes, upstream and downstream; a thread
// held back for a moment can spoil a run, so a run that misses is tried once more.
class VoipJitterTest : public VoipComponentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VoipJitterTest, DelayPatternGivesItsJitter) {
  const bool rfc = GetParam();
  testserver::VoipImpairment i;
  i.delay_pattern_ms = {0, 6, 2};
  StartServer(AllPorts(i, i));
  std::vector<int64_t> transits;
  std::vector<bool> lost(100, false);
  // The 100 transit times repeat 0, 6, 2 ms with nothing lost, and the expectation uses the same
  // jitter formula the engine is set to use.
  for (uint32_t k = 0; k < 100; ++k) transits.push_back(i.delay_pattern_ms[k % 3]);
  const double expected =
      rfc ? RfcJitterTenths(transits, lost) : DeviationJitterTenths(transits, lost);
  VoipOptions o;
  o.lines = 2;
  o.rtt = 0;
  o.sip_register = o.sip_invite = o.sip_bye = false;
  o.rfc_jitter = rfc;
  VoipFigures f;
  // At most two runs; the loop stops early once both directions are within one tenth of a
  // millisecond, and a second miss falls through to the final checks.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Run(o);
    ASSERT_EQ(Status(), engine::kStatusComplete) << VoipEngineLog();
    f = Figures();
    ASSERT_EQ(f.up_rc, 0);
    ASSERT_EQ(f.down_rc, 0);
    if (std::abs(f.up_avg - expected) <= 1 && std::abs(f.down_avg - expected) <= 1) break;
  }
  // The samples are read only so that a failing check can print them; their return codes are not
  // checked.
  int32_t samples[100];
  engine::GetVoipDownJitterSamples(test_.get(), samples, 0, 100);
  std::string text;
  for (int32_t v : samples) text += std::to_string(v) + " ";
  engine::GetVoipUpJitterSamples(test_.get(), samples, 0, 100);
  text += "\nup: ";
  for (int32_t v : samples) text += std::to_string(v) + " ";
  EXPECT_NEAR(f.up_avg, expected, 1.0) << "tenths of a ms" << text;
  EXPECT_NEAR(f.down_avg, expected, 1.0) << "tenths of a ms" << text;
}

INSTANTIATE_TEST_SUITE_P(BothModes, VoipJitterTest, ::testing::Values(false, true));

TEST_F(VoipComponentTest, SipOverTcpAnswersTheChallengeAndSeesTheAlg) {
  testserver::ServerSettings s;
  s.voip.sip_listen = 0;  // no stream ports: the streams are skipped
  s.voip.sip_challenge = true;
  s.voip.sip_rewrite = true;
  StartServer(s);
  VoipOptions o;
  // With sip_udp off the probe opens a TCP socket, which the "Opening SIP socket" log line below
  // confirms.
  o.sip_udp = false;
  o.rtt = 0;
  Run(o);
  ASSERT_EQ(Status(), engine::kStatusComplete) << VoipEngineLog();
  const VoipFigures f = Figures();
  EXPECT_GE(f.reg, 0);
  EXPECT_GE(f.inv, 0);
  EXPECT_GE(f.bye, 0);
  // sip_rewrite makes the server alter the echoed content, so the engine's ALG verdict is 1.
  EXPECT_EQ(f.alg, 1);
  EXPECT_EQ(f.up_rc, engine::kErrNoData) << "no upstream without its port";
  EXPECT_EQ(f.down_rc, engine::kErrNoData);
  const testserver::SipCounters c = server().voip_services().sip()->counters();
  // With REGISTER, INVITE and BYE all left on, each is challenged once with a 407 and then
  // authenticated, which gives three of each.
  EXPECT_EQ(c.challenged, 3u);
  EXPECT_EQ(c.authenticated, 3u);
  const std::string log = VoipEngineLog();
  EXPECT_NE(log.find("Opening SIP socket\n"), std::string::npos);
  EXPECT_NE(log.find("SIP response: 407\r\n"), std::string::npos);
  EXPECT_NE(log.find("SIP ALG test returned 1\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::component
