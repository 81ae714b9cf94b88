// The capacity report: the record's rules, golden bodies from fixed inputs, and the post.
#include "engine/capacity/capacity_report.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_log.h"
#include "engine/report/console_section.h"
#include "engine/status_codes.h"
#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

// The opening fields of every body in the fixture's state: testto and testspecid come from SetUp's
// setters and sid from r_->sid. pxy is n while no proxy is set, and no testid key appears while
// the group id is 0.
constexpr const char* kHeader =
    "plugin=capacity&src=act&ip=10.0.0.1&pxy=n&testto=server.test&testspecid=-7&sid=sid1";

class CapacityReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FreshReportState();
    // A failure here ends the test with r_ still null; TearDown's destroy then answers
    // kErrInvalidHandle.
    ASSERT_EQ(CreateCapacityReport(&r_), 0);
    SetCapacityReportServer(r_, "server.test");
    SetCapacityReportTestSpecId(r_, -7);
    // The sid is written straight into the record, with no setter, and appears as sid=sid1.
    r_->sid = "sid1";
  }
  void TearDown() override { DestroyCapacityReport(r_); }

  // The body up to the console section.
  std::string Body() {
    // Both environment texts stay fixed for the whole of this function, so the measuring write and
    // the real write are built from the same inputs.
    ScopedReportEnvironment env({[] { return std::string("Jan 02 2026 03:04:05"); },
                                 [] { return std::string("Linux 6.1.0"); }});
    testing::RecordingStream stream;
    // Called with no stream, the writer still answers the length. That count must equal both what
    // the real write returns and the bytes it emits.
    const int measured = WriteCapacityReportBody(nullptr, *r_);
    EXPECT_EQ(WriteCapacityReportBody(&stream, *r_), measured);
    EXPECT_EQ(static_cast<int>(stream.bytes.size()), measured);
    // Only the part before the console section is compared; the section itself must be present.
    const size_t console = stream.bytes.find("&detail.console=");
    EXPECT_NE(console, std::string::npos);
    return stream.bytes.substr(0, console);
  }

  CapacityReport* r_ = nullptr;
};

// A new record marks every measured field of both directions unknown with -1, while max bandwidth
// and both ids start at 0.
TEST_F(CapacityReportTest, CreatedEmpty) {
  for (const CapacityDirectionBlock* b : {&r_->downstream, &r_->upstream}) {
    EXPECT_EQ(b->capacity_kbps, -1);
    EXPECT_EQ(b->qos, -1);
    EXPECT_EQ(b->reserved1, -1);
    EXPECT_EQ(b->reserved2, -1);
    EXPECT_EQ(b->packets_per_second, -1);
    EXPECT_EQ(b->packet_size, -1);
    EXPECT_EQ(b->max_bandwidth, 0);
  }
  EXPECT_EQ(r_->report_id, 0);
  EXPECT_EQ(r_->group_id, 0);
}

TEST_F(CapacityReportTest, BadRecordsAnswerMinus3) {
  CapacityReport* gone = nullptr;
  ASSERT_EQ(CreateCapacityReport(&gone), 0);
  ASSERT_EQ(DestroyCapacityReport(gone), 0);
  // Never passed through CreateCapacityReport, so it is rejected like null and like a destroyed
  // handle.
  CapacityReport stack;  // never created
  int32_t v = 0;
  for (CapacityReport* bad : {static_cast<CapacityReport*>(nullptr), gone, &stack}) {
    EXPECT_EQ(SetCapacityReportGroupId(bad, 1), kErrInvalidHandle);
    EXPECT_EQ(SetCapacityReportProxy(bad, 1), kErrInvalidHandle);
    EXPECT_EQ(SetCapacityReportTestSpecId(bad, 1), kErrInvalidHandle);
    EXPECT_EQ(SetCapacityReportServer(bad, "x"), kErrInvalidHandle);
    EXPECT_EQ(SetCapacityReportDownstream(bad, 1, 1, 1, 1, 1, 1, nullptr, 0), kErrInvalidHandle);
    EXPECT_EQ(SetCapacityReportUpstream(bad, 1, 1, 1, 1, 1, 1, nullptr, 0), kErrInvalidHandle);
    EXPECT_EQ(SetCapacityReportCycles(bad, 0, nullptr, nullptr, nullptr, 0), kErrInvalidHandle);
    EXPECT_EQ(SetCapacityReportMaxBandwidth(bad, 0, 1), kErrInvalidHandle);
    EXPECT_EQ(SendCapacityReport(bad, "h", "s", &v), kErrInvalidHandle);
    EXPECT_EQ(GetCapacityReportGroupId(bad, &v), kErrInvalidHandle);
    EXPECT_EQ(DestroyCapacityReport(bad), kErrInvalidHandle);
  }
  // A valid record still rejects a direction index of 2 (0 gives the d keys and 1 the u keys
  // below). It also rejects a null record array with a count of 3.
  EXPECT_EQ(SetCapacityReportCycles(r_, 2, nullptr, nullptr, nullptr, 0), kErrInvalidParameter);
  EXPECT_EQ(SetCapacityReportDownstream(r_, 1, 1, 1, 1, 1, 1, nullptr, 3), kErrInvalidParameter);
}

TEST_F(CapacityReportTest, NeitherDirectionFilled) {
  // With no direction set, only packetsize and qos are written. The unknown packet size -1 prints
  // as 4294967295, its unsigned 32-bit form.
  EXPECT_EQ(Body(), std::string(kHeader) + "&capacity.packetsize=4294967295&capacity.qos=0");
}

TEST_F(CapacityReportTest, BothDirectionsGolden) {
  const PacketRecord down[] = {{10, 1000}, {0, 0}, {30, 1000}};
  const PacketRecord up[] = {{7, 1000}};
  SetCapacityReportDownstream(r_, 9600, 994, -1, -1, 1200, 1000, down, 3);
  SetCapacityReportUpstream(r_, 4800, 500, -1, -1, 600, 1000, up, 1);
  const int64_t attempted[] = {800000, 1200000};
  const int64_t achieved[] = {790000, -1};
  const int32_t loss[] = {250, 5};
  SetCapacityReportCycles(r_, 0, attempted, achieved, loss, 2);
  SetCapacityReportMaxBandwidth(r_, 0, 6000);
  SetCapacityReportMaxBandwidth(r_, 1, 100);
  SetCapacityReportGroupId(r_, 77);
  SetCapacityReportProxy(r_, 1);
  // Group id 77 adds testid=77, and proxy 1 turns pxy to y.
  const std::string header =
      "plugin=capacity&src=act&ip=10.0.0.1&pxy=y&testto=server.test&testspecid=-7&sid=sid1"
      "&testid=77";
  // Worked values: capacity kbps × 1000 (9600 → 9600000) and max bandwidth × 8000 (6000 →
  // 48000000, 100 → 800000). qos 99 matches the downstream 994 / 10, and rates divide by 8 (800000
  // → 100000, 790000 → 98750, -1 → 536870911 = 4294967295 / 8). Loss is in hundredths (250 →
  // 2.50), and the {0, 0} record is left out, each listed entry ending in a comma.
  EXPECT_EQ(Body(), header +
                        "&capacity.dcapacity=9600000&capacity.dpackets=1200"
                        "&capacity.dmaxbandwidth=48000000"
                        "&capacity.ucapacity=4800000&capacity.upackets=600"
                        "&capacity.umaxbandwidth=800000"
                        "&capacity.packetsize=1000&capacity.qos=99"
                        "&detail.packetsize=1000&detail.dtg=100000,150000"
                        "&detail.dac=98750,536870911&detail.dlo=2.50,0.05"
                        "&detail.dms=10,30,&detail.dby=1000,1000,"
                        "&detail.ums=7,&detail.uby=1000,");
}

TEST_F(CapacityReportTest, OnlyUpstreamFilled) {
  const PacketRecord up[] = {{5, 0}};
  // umaxbandwidth reads 0 because max bandwidth was never set, and the record {5, 0} has no bytes,
  // so ums and uby stay empty. Also 8 / 8 gives utg 1, 16 / 8 gives uac 2 and 451 / 10 gives qos
  // 45.
  SetCapacityReportUpstream(r_, 4800, 451, -1, -1, 70000, 1200, up, 1);
  const int64_t attempted[] = {8};
  const int64_t achieved[] = {16};
  const int32_t loss[] = {-150};
  SetCapacityReportCycles(r_, 1, attempted, achieved, loss, 1);
  // Negative loss below a whole per cent reads 0; a packet rate above 32767 stays exact; the
  // records' keys come even when no record has bytes.
  EXPECT_EQ(Body(), std::string(kHeader) +
                        "&capacity.ucapacity=4800000&capacity.upackets=70000"
                        "&capacity.umaxbandwidth=0"
                        "&capacity.packetsize=1200&capacity.qos=45"
                        "&detail.packetsize=1200&detail.utg=1&detail.uac=2&detail.ulo=0.00"
                        "&detail.ums=&detail.uby=");
}

TEST_F(CapacityReportTest, CopiesAreTheRecordsOwn) {
  PacketRecord down[] = {{10, 1000}};
  SetCapacityReportDownstream(r_, 1, 1, 1, 1, 1, 1, down, 1);
  // Changing the caller's array after the set leaves the record's copy at 1000.
  down[0].bytes = 7;
  EXPECT_EQ(r_->downstream.packet_records[0].bytes, 1000);
}

// The answer's pkzid becomes the report id and its testid the group id. The posted body carries
// the sid passed to the send and the group id set before it.
TEST_F(CapacityReportTest, PostGivesReportAndGroupId) {
  testing::PathHttpServer server;
  server.Answer("/plimsek/PlimsekServer/report",
                testing::HttpAnswer("200 OK", "pkzid=12&testid=34"));
  SetCapacityReportGroupId(r_, 5);
  int32_t id = 0;
  EXPECT_EQ(SendCapacityReport(r_, server.host_text().c_str(), "given", &id), 0);
  EXPECT_EQ(id, 12);
  int32_t group = 0;
  EXPECT_EQ(GetCapacityReportGroupId(r_, &group), 0);
  EXPECT_EQ(group, 34);
  const auto posts = server.RequestsFor("/plimsek/PlimsekServer/report");
  ASSERT_EQ(posts.size(), 1u);
  // The body starts after the blank line that ends the HTTP headers.
  const std::string body = posts[0].substr(posts[0].find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind("plugin=capacity&src=act&ip=10.0.0.1&pxy=n&testto=server.test"
                       "&testspecid=-7&sid=given&testid=5&capacity.packetsize=",
                       0),
            0u)
      << body;
  EXPECT_NE(GlobalEngineLog().Text().find("\nSending report to server\n"), std::string::npos);

  // A 500 answer still makes the send return 0 but yields report id -1. After this send with a
  // null sid, the record holds the sid text checked below.
  server.AnswerAlways("/plimsek/PlimsekServer/report", testing::HttpAnswer("500 No", ""));
  EXPECT_EQ(SendCapacityReport(r_, server.host_text().c_str(), nullptr, &id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(r_->sid, "rta.");
}

}  // namespace
}  // namespace zorvi::engine
