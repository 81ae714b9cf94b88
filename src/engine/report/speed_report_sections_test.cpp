/*
 * Checks the text the report sections build from a SpeedReport filled through its setters,
 * comparing whole golden strings or searched key runs, and then posts reports to a local HTTP
 * server. The fixture resets the shared report state, the stored run time and the process-wide
 * network statistics before each test, so every expected string starts from statistics of 0 and a
 * run time of 0. Each test fills the record, renders one section or the whole body, and compares;
 * the send tests read the POST body the server recorded.
 */
#include "engine/report/speed_report_sections.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_log.h"
#include "engine/report/console_section.h"
#include "engine/report/report_text.h"
#include "engine/report/speed_report_send.h"
#include "testing/loopback.h"
#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

// The header every speed section starts with, built from the fixture's server, test spec id and
// sid; the act header differs only in its plugin value.
constexpr const char* kHeader =
    "plugin=speed&src=act&ip=10.0.0.1&pxy=n&testto=server.test&testspecid=5&sid=sid1";
constexpr const char* kActHeader =
    "plugin=act&src=act&ip=10.0.0.1&pxy=n&testto=server.test&testspecid=5&sid=sid1";
constexpr const char* kVersion = "V3.0.0.36%20%20Built%3A%20Jun%2013%202019%2016%3A05%3A31";

class SpeedSectionsTest : public ::testing::Test {
 protected:
  // Clearing the network statistics here matters: a refresh in one test would otherwise leave -1
  // values behind for the next test's expected strings.
  void SetUp() override {
    testing::FreshReportState();
    SetStoredRunTime(0);
    ResetNetworkStatisticsForTesting();
    ASSERT_EQ(CreateSpeedReport(&r_), 0);
    SetSpeedReportServer(r_, "server.test");
    SetSpeedReportTestSpecId(r_, 5);
    r_->sid = "sid1";
  }
  void TearDown() override { DestroySpeedReport(r_); }

  // Both directions measured, the route slower than the download line.
  void Fill() {
    SetSpeedReportRtt(r_, 20, 40, 30, 50000);
    const ReportSample down[] = {{10, 1000}, {20, 0}, {30, 1500}};
    const ReportSample up[] = {{5, 700}};
    SetSpeedReportDownload(r_, 48000000, 60000, 994, 12, 3, down, 3);
    SetSpeedReportUpload(r_, 9000000, 10000, 875, 40, 7, up, 1);
    SetSpeedReportSessions(r_, 4, 0);
  }
  // Download TCP carries two xms/xby pairs, MTU 1500 and the 10 transmit counters; upload TCP has
  // a count of 0, so no upload xms/xby detail keys appear, with MTU 1300 and the 14 receive
  // counters.
  void FillTcp() {
    const int32_t xby[] = {100, 200}, xms[] = {1, 2};
    SetSpeedReportDownloadTcp(r_, xby, xms, 2, 1500, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    SetSpeedReportUploadTcp(r_, xby, xms, 0, 1300, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  }
  std::string Speed() const {
    std::string out;
    AppendSpeedSection(*r_, &out);
    return out;
  }

  SpeedReport* r_ = nullptr;
};

TEST_F(SpeedSectionsTest, SpeedSectionGolden) {
  Fill();
  EXPECT_EQ(Speed(), std::string(kHeader) +
                         "&speed.dspeed=48000000&speed.uspeed=9000000&speed.qos=99&speed.uqos=88"
                         "&speed.rtt=20&speed.rttmax=40&speed.rttavg=30&speed.rttconsistency=50"
                         "&speed.maxpause=12&speed.avgpause=3&speed.bandwidth=60000000"
                         "&speed.routespeed=50000000&speed.forcedidle=16&speed.routeconc=1.2"
                         "&speed.dtesttype=s4 &speed.utesttype=s1 ");
}

TEST_F(SpeedSectionsTest, DownloadSpeedZeroTakesTheUploadBlock) {
  Fill();
  SetSpeedReportDownload(r_, 0, 60000, 994, 12, 3, nullptr, 0);
  EXPECT_EQ(Speed(), std::string(kHeader) +
                         "&speed.dspeed=0&speed.uspeed=9000000&speed.qos=99&speed.uqos=88"
                         "&speed.rtt=20&speed.rttmax=40&speed.rttavg=30&speed.rttconsistency=50"
                         "&speed.maxpause=40&speed.avgpause=7&speed.bandwidth=10000000"
                         "&speed.routespeed=50000000&speed.forcedidle=0&speed.routeconc=1.0"
                         "&speed.dtesttype=s4 &speed.utesttype=s1 ");
}

// On an untouched record QoS -10 rounds to -1, route speed -1 scales to -1000, and consistency is
// -1; a zero rttmax also gives consistency -1 even with an rtt of 20.
TEST_F(SpeedSectionsTest, NothingSetAndRttMaxZero) {
  EXPECT_EQ(Speed(), std::string(kHeader) +
                         "&speed.dspeed=0&speed.uspeed=0&speed.qos=-1&speed.uqos=-1&speed.rtt=-1"
                         "&speed.rttmax=-1&speed.rttavg=-1&speed.rttconsistency=-1"
                         "&speed.maxpause=-1&speed.avgpause=-1&speed.bandwidth=0"
                         "&speed.routespeed=-1000&speed.forcedidle=0&speed.routeconc=1.0"
                         "&speed.dtesttype=s1 &speed.utesttype=s1 ");
  SetSpeedReportRtt(r_, 20, 0, 30, 50000);
  EXPECT_NE(Speed().find("&speed.rttconsistency=-1&"), std::string::npos);
}

TEST_F(SpeedSectionsTest, SettersInAnyOrderGiveTheSameSection) {
  Fill();
  const std::string rtt_last = Speed();
  SetSpeedReportRtt(r_, -1, -1, -1, -1);
  SetSpeedReportRtt(r_, 20, 40, 30, 50000);  // the route speed after the blocks, as the speed
  EXPECT_EQ(Speed(), rtt_last);              // wrapper does, still shapes their concurrency
  EXPECT_NE(rtt_last.find("&speed.forcedidle=16&speed.routeconc=1.2&"), std::string::npos);
}

TEST_F(SpeedSectionsTest, MultiGigabitRatesDoNotWrap) {
  SetSpeedReportRtt(r_, 1, 2, 1, 4000000);
  SetSpeedReportDownload(r_, 3000000000LL, 5000000, 1000, 1, 1, nullptr, 0);
  const std::string text = Speed();
  EXPECT_NE(text.find("&speed.dspeed=3000000000&"), std::string::npos) << text;
  EXPECT_NE(text.find("&speed.bandwidth=5000000000&speed.routespeed=4000000000&"),
            std::string::npos)
      << text;
}

TEST(RoundedQosTest, Table) {
  // (QoS + 5) / 10 in whole percent; 994 tenths (99.4 %) rounds to 99.
  const std::pair<int16_t, int32_t> cases[] = {{-10, -1}, {-1, -1},  {0, 0},     {4, 0},
                                               {5, 1},    {994, 99}, {995, 100}, {1000, 100}};
  // For -10, (-10+5)/10 would truncate to 0, yet the answer is -1, so negatives are their own
  // case; 995 is the first value reaching 100.
  for (const auto& [qos, rounded] : cases) EXPECT_EQ(RoundedQos(qos), rounded) << qos;
}

// Piece 0 is the act header, the network statistics still at their reset values, then the act
// group, whose route and line speeds stay unscaled (50000, 60000), whose forced idle 167 keeps its
// tenth as 16.7 and whose tcpmtu comes from the download TCP record. Piece 1 puts the upload's 14
// receive counters and MTU 1300 before the download's 10 transmit counters and MTU 1500.
TEST_F(SpeedSectionsTest, ActSectionGolden) {
  Fill();
  FillTcp();
  std::string piece0;
  AppendActPiece0(*r_, &piece0);
  EXPECT_EQ(piece0,
            std::string(kActHeader) +
                "&act.netdownsec=0&act.netupsec=0&act.netdownpc=0.0&act.http3xxsec=0"
                "&act.http4xxsec=0&act.http5xxsec=0&act.httpqxxsec=0&act.runtime=0&act.freeq=0"
                "&act.version=" +
                kVersion +
                "&act.dspeed=48000000&act.uspeed=9000000&act.qos=99&act.uqos=88&act.rtt=20"
                "&act.rttmax=40&act.rttavg=30&act.maxpause=12&act.umaxpause=40"
                "&act.dtesttype=s4 &act.utesttype=s1 &act.tcpmtu=1500"
                "&act.maxroutespeed=50000&act.maxlinespeed=60000&act.concurrenttcp=1.2"
                "&act.tcpforcedidle=16.7&act.umaxlinespeed=10000&act.uconcurrenttcp=1.0"
                "&act.utcpforcedidle=0.0&act.version=3.0.0.36&act.runtime=0");
  std::string piece1;
  ASSERT_TRUE(AppendActPiece1(*r_, &piece1));
  EXPECT_EQ(piece1,
            "&act.tcprxpooo=1&act.tcprxbooo=2&act.tcprxpow=3&act.tcprxbow=4&act.tcprxdop=5"
            "&act.tcprxdob=6&act.tcprxpdp=7&act.tcprxpdb=8&act.tcprxcrcerr=9&act.tcprxboff=10"
            "&act.tcprxts=11&act.tcprxprobe=12&act.tcprxwinzeroup=13&act.tcpbyteslost=14"
            "&act.tcpmtu=1300"
            "&act.tcptxrtxtmo=1&act.tcptxrtxfast=2&act.tcptxpretx=3&act.tcptxbretx=4"
            "&act.tcptxsndwinclose=5&act.tcptxrcvwinupd=6&act.tcptxrcvacktoomuch=7"
            "&act.tcptxrcvdupack=8&act.tcptxsndprobe=9&act.tcptxpersisttimeo=10&act.tcpmtu=1500");
}

// Without TCP records tcpmtu is -1 and there is no piece 1; an upload record alone then supplies
// 1300.
TEST_F(SpeedSectionsTest, ActMtuFallsBackToUploadThenMinusOne) {
  std::string piece0, piece1;
  AppendActPiece0(*r_, &piece0);
  EXPECT_NE(piece0.find("&act.tcpmtu=-1&"), std::string::npos);
  EXPECT_FALSE(AppendActPiece1(*r_, &piece1));
  SetSpeedReportUploadTcp(r_, nullptr, nullptr, 0, 1300, {});
  piece0.clear();
  AppendActPiece0(*r_, &piece0);
  EXPECT_NE(piece0.find("&act.tcpmtu=1300&"), std::string::npos);
}

// The run time comes from the stored run time, 77, on both sides; the refresh turns every measured
// statistic from 0 into -1.
TEST_F(SpeedSectionsTest, NetworkStatisticsBeforeAndAfterRefresh) {
  SetStoredRunTime(77);
  std::string before, after;
  AppendNetworkStatistics("p.", &before);
  RefreshNetworkStatistics();
  AppendNetworkStatistics("p.", &after);
  EXPECT_EQ(before, std::string("&p.netdownsec=0&p.netupsec=0&p.netdownpc=0.0&p.http3xxsec=0"
                                "&p.http4xxsec=0&p.http5xxsec=0&p.httpqxxsec=0&p.runtime=77"
                                "&p.freeq=0&p.version=") +
                        kVersion);
  EXPECT_EQ(after, std::string("&p.netdownsec=-1&p.netupsec=-1&p.netdownpc=0.-1&p.http3xxsec=-1"
                               "&p.http4xxsec=-1&p.http5xxsec=-1&p.httpqxxsec=-1&p.runtime=77"
                               "&p.freeq=0&p.version=") +
                       kVersion);
}

// The body is the speed section, the detail keys, then the console section, whose value runs on
// into the URL-encoded log text ('!' as %21) and the packet details. The zero-byte sample at time
// 20 is left out of both detail keys and packet lines. A null stream only measures, and its count
// must match both the real write and the golden length.
TEST_F(SpeedSectionsTest, WholeSpeedBodyGolden) {
  Fill();
  FillTcp();
  // Fixed texts for the two environment callbacks keep the console section's output stable between
  // the two writes and the golden string.
  ScopedReportEnvironment env({[] { return std::string("Jan 02 2026 03:04:05"); },
                               [] { return std::string("Linux 6.1.0"); }});
  ASSERT_EQ(LogInit(4096), 0);
  LogWrite("log!");
  // Marking the report end fixes which log text the body carries, here the single line written
  // just before.
  LogMarkReportEnd();
  std::string console;
  ConsoleSection(0, &console, nullptr);
  const std::string golden = Speed() +
                             "&detail.dms=10,30,&detail.dby=1000,1500,"
                             "&detail.xms=1,2,&detail.xby=100,200,"
                             "&detail.ums=5,&detail.uby=700," +
                             console +
                             "log%21"
                             "%0ADownload%20packet%20detail%0A10%201000%0A30%201500%0A"
                             "%0AUpload%20packet%20detail%0A5%20700%0A";
  const int measured = WriteSpeedReportBody(nullptr, *r_, false);
  testing::RecordingStream stream;
  EXPECT_EQ(WriteSpeedReportBody(&stream, *r_, false), measured);
  EXPECT_EQ(stream.bytes, golden);
  EXPECT_EQ(static_cast<int>(golden.size()), measured);
}

TEST_F(SpeedSectionsTest, DetailKeysAndOddSamples) {
  // Download times print signed (-1); zero-byte samples are dropped in both directions; with no
  // download TCP record there are no xms/xby keys, while the upload TCP record gives uxms=8 and
  // uxby=7 ahead of the console key.
  const ReportSample down[] = {{-1, 5}, {2, 0}};
  const ReportSample up[] = {{-1, 0}, {-1, 9}};
  SetSpeedReportDownload(r_, 1, 1, 1, 1, 1, down, 2);
  SetSpeedReportUpload(r_, 1, 1, 1, 1, 1, up, 2);
  const int32_t xby[] = {7}, xms[] = {8};
  SetSpeedReportUploadTcp(r_, xby, xms, 1, 1300, {});
  ASSERT_EQ(LogInit(4096), 0);
  testing::RecordingStream stream;
  WriteSpeedReportBody(&stream, *r_, false);
  // Upload times go out unsigned; a zero-byte first sample still carries the key.
  EXPECT_NE(stream.bytes.find("&detail.dms=-1,&detail.dby=5,&detail.ums=4294967295,"
                              "&detail.uby=9,&detail.uxms=8,&detail.uxby=7,&detail.console="),
            std::string::npos)
      << stream.bytes;
}

class SendSpeedReportTest : public SpeedSectionsTest {};

// pkzid becomes the report id 12 and testid the record's test id 34; the given sid replaces the
// fixture's sid1 in the posted header.
TEST_F(SendSpeedReportTest, AnswerGivesReportAndTestId) {
  Fill();
  testing::PathHttpServer server;
  server.Answer("/plimsek/PlimsekServer/report",
                testing::HttpAnswer("200 OK", "pkzid=12&testid=34"));
  int32_t report_id = 0;
  EXPECT_EQ(SendSpeedTestReport(r_, server.host_text().c_str(), "given", &report_id), 0);
  EXPECT_EQ(report_id, 12);
  int32_t test_id = 0;
  GetSpeedReportTestId(r_, &test_id);
  EXPECT_EQ(test_id, 34);
  const std::string log = testing::EngineLogText();
  EXPECT_NE(log.find("\nSending report to server\n"), std::string::npos);
  EXPECT_NE(log.find("Report sent OK after "), std::string::npos);
  EXPECT_NE(log.find("ms. Id=12\n"), std::string::npos);
  const auto posts = server.RequestsFor("/plimsek/PlimsekServer/report");
  ASSERT_EQ(posts.size(), 1u);
  const std::string body = posts[0].substr(posts[0].find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind("plugin=speed&src=act&ip=10.0.0.1&pxy=n&testto=server.test&testspecid=5"
                       "&sid=given&speed.dspeed=48000000",
                       0),
            0u)
      << body;
}

// A null sid makes the sender generate one, and the quality path refreshes the statistics before
// writing, so the posted act group starts with -1 values.
TEST_F(SendSpeedReportTest, QualityReportTakesTheActSectionWithRefreshedStatistics) {
  Fill();
  testing::PathHttpServer server;
  server.Answer("/plimsek/PlimsekServer/report", testing::HttpAnswer("200 OK", "pkzid=13"));
  int32_t report_id = 0;
  EXPECT_EQ(SendQualityTestReport(r_, server.host_text().c_str(), nullptr, &report_id), 0);
  EXPECT_EQ(report_id, 13);
  const auto posts = server.RequestsFor("/plimsek/PlimsekServer/report");
  ASSERT_EQ(posts.size(), 1u);
  const std::string body = posts[0].substr(posts[0].find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind("plugin=act&src=act&ip=10.0.0.1&pxy=n&testto=server.test&testspecid=5"
                       "&sid=rta.&act.netdownsec=-1&act.netupsec=-1&act.netdownpc=0.-1",
                       0),
            0u)
      << body;
}

// A 404 answer and a port with no listener both return 0 with report id -1; only a null record
// returns -3.
TEST_F(SendSpeedReportTest, FailuresGiveMinusOne) {
  Fill();
  {
    testing::PathHttpServer server;  // answers 404
    int32_t report_id = 0;
    EXPECT_EQ(SendSpeedTestReport(r_, server.host_text().c_str(), "s", &report_id), 0);
    EXPECT_EQ(report_id, -1);
  }
  uint16_t dead;
  {
    // The listener closes when this block ends, leaving a port number with nothing listening on
    // it.
    zorvi::testing::LoopbackListener gone;
    dead = gone.port();
  }
  int32_t report_id = 0;
  const std::string host = "127.0.0.1:" + std::to_string(dead);
  EXPECT_EQ(SendSpeedTestReport(r_, host.c_str(), "s", &report_id), 0);
  EXPECT_EQ(report_id, -1);
  EXPECT_EQ(SendQualityTestReport(nullptr, host.c_str(), "s", &report_id), -3);
}

}  // namespace
}  // namespace zorvi::engine
