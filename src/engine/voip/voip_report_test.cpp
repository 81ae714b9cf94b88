/*
 * Checks the VoIP report's output against the fixture's context. Each test starts from a context
 * with three packets per direction, transits of 5 ms and 7 ms, and the middle packet lost. The
 * tests cover the exact query text of the figure groups, the keys a direction leaves out until it
 * is done, and the mapping of SIP ALG results to verdicts. They also check the body: its series
 * and URL-encoded tables must appear in a fixed order and end it, and the tables stop at 5000
 * packets. Each body is written once to a null stream, which only measures, and once to a
 * recording stream; the two lengths must match.
 */
#include "engine/voip/voip_report.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/report/console_section.h"
#include "engine/text_util.h"
#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

// SetUp begins with FreshReportState and then fills both directions identically, so the upload and
// download series and tables below expect the same values.
class VoipReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FreshReportState();
    t_.server.host = "127.0.0.1";
    t_.server.port = 8080;
    t_.test_spec_id = 5;
    t_.sid = "abc";
    t_.packets_per_second = 50;
    t_.bytes_per_packet = 160;
    t_.packets_per_test = 3;
    for (VoipDirection* d : {&t_.upstream, &t_.downstream}) {
      d->arrays = true;
      // Packet 1 is lost, so the tables print "1 - - " for it and the loss series reads "n,y,n,".
      d->sent_times = {0, 20, 40};
      d->received_times = {5, kVoipLostTime, 47};
    }
  }

  VoipTestContext t_;
  // Gives the report environment two fixed text providers for the fixture's lifetime, so the
  // output does not depend on the host.
  ScopedReportEnvironment environment_{{[] { return std::string("Jan 02 2025 10:00:00"); },
                                        [] { return std::string("Linux 6.1.0"); }}};
};

TEST_F(VoipReportTest, GroupsGolden) {
  t_.upstream.done = 1;
  // The fields go in declaration order: order 9800, loss 200, worst window 3, discards 100, max
  // jitter 57, average jitter 12, delay 60. They read as order 98.00, loss 2.00, updistloss 3.0,
  // discards 1.00, maxjitter 5.7 and jitter 1.2.
  t_.upstream.stats = {9800, 200, 3, 100, 57, 12, 60};
  t_.upstream.mos = 43;
  t_.downstream.done = 1;
  // The downstream is set up as if nothing arrived: jitter -1 prints "-0.1", loss 10000 prints
  // "100.00", and the MOS left at 0 prints "0.0".
  t_.downstream.stats = {10000, 10000, 100, 0, -1, -1, 0};
  // With kSipAlgFlag set and a result of 0 the verdict reads "N". The bye result, never set, reads
  // -1.
  t_.flags = kSipAlgFlag;
  t_.alg_result = 0;
  t_.register_result = 12;
  t_.invite_result = 15;
  t_.rtt.present = true;
  t_.rtt.samples = {3, 4, 5};
  t_.rtt.min = 3;
  t_.rtt.average = 4;
  t_.rtt.max = 5;
  std::string out;
  AppendVoipGroups(t_, &out);
  // Bandwidth counts each packet 40 bytes larger than bytes_per_packet: 50 × (160 + 40) × 8 =
  // 80000.
  EXPECT_EQ(out,
            "plugin=voip&src=act&ip=10.0.0.1&pxy=n&testto=127.0.0.1&testspecid=5&sid=abc"
            "&voip.jitter=1.2&voip.maxjitter=5.7&voip.loss=2.00&voip.mos=4.3&voip.updistloss=3.0"
            "&voip.order=98.00&voip.discards=1.00"
            "&voip.djitter=-0.1&voip.dmaxjitter=-0.1&voip.dloss=100.00&voip.dmos=0.0"
            "&voip.downdistloss=100.0&voip.dorder=100.00&voip.ddiscards=0.00"
            "&voip.bandwidth=80000&voip.register=12&voip.invite=15&voip.bye=-1&voip.sipalgfw=N"
            "&voip.rttmin=3&voip.rttmax=5&voip.rttavg=4&voip.rttconsistency=60");
}

// Neither direction is marked done here, so the jitter keys are absent for both. RTT is not
// present, so its keys are absent too. Only the sipalgfw verdict changes from case to case: no ALG
// flag gives NA, and with the flag the results 1, failed, not run and 0 give Y, Err, NA and N.
TEST_F(VoipReportTest, DirectionsThatAreNotDoneAndTheAlgVerdicts) {
  struct Case {
    uint32_t flags;
    int32_t alg;
    const char* text;
  };
  for (const Case& c :
       {Case{0, 1, "NA"}, Case{kSipAlgFlag, 1, "Y"}, Case{kSipAlgFlag, kSipAlgFailed, "Err"},
        Case{kSipAlgFlag, kSipAlgNotRun, "NA"}, Case{kSipAlgFlag, 0, "N"}}) {
    t_.flags = c.flags;
    t_.alg_result = c.alg;
    std::string out;
    AppendVoipGroups(t_, &out);
    EXPECT_EQ(out.find("&voip.jitter="), std::string::npos);
    EXPECT_EQ(out.find("&voip.djitter="), std::string::npos);
    EXPECT_EQ(out.find("&voip.rttmin="), std::string::npos);
    EXPECT_NE(out.find(std::string("&voip.sipalgfw=") + c.text), std::string::npos) << out;
  }
  t_.bytes_per_packet = 1468;
  std::string out;
  AppendVoipGroups(t_, &out);
  EXPECT_NE(out.find("&voip.bandwidth=603200&"), std::string::npos) << "50 × 1508 × 8";
}

// With only kSipAlgFlag set, the verdict is "not run" whatever the probe saw. With the register
// flag added, the verdict is the probe's result, except that a 0 from an echo never compared
// becomes "failed". Without the ALG flag, the probe's result passes through.
TEST(VoipAlgVerdictTest, NotDetectedOnlyWhenAnEchoWasCompared) {
  constexpr uint32_t kRegister = kSipRegisterFlag;
  struct Case {
    uint32_t flags;
    bool compared;
    int32_t probe_result;
    int32_t verdict;
  };
  const Case cases[] = {
      {kSipAlgFlag, false, 0, kSipAlgNotRun},  // "F" alone: no request to check
      {kSipAlgFlag, true, 1, kSipAlgNotRun},
      {kSipAlgFlag | kRegister, false, 0, kSipAlgFailed},  // no socket, or no answer came
      {kSipAlgFlag | kRegister, true, 0, 0},
      {kSipAlgFlag | kRegister, true, 1, 1},
      {kSipAlgFlag | kRegister, false, 1, 1},  // a changed echo is an ALG however it was seen
      {kSipByeFlag, true, 0, 0},               // not asked for: the getter and report say so
  };
  for (const Case& c : cases) {
    SipProbe probe;
    probe.echo_compared = c.compared;
    probe.alg_result = c.probe_result;
    EXPECT_EQ(SipAlgVerdict(probe, c.flags), c.verdict)
        << c.flags << " " << c.compared << " " << c.probe_result;
  }
}

// The body's tables are URL-encoded, so the expected table text is run through the same UrlEncode.
std::string Encoded(const std::string& text) {
  std::string out;
  UrlEncode(&out, text);
  return out;
}

// Only the upstream is done, with a delay of 60 tenths. Its series values are therefore transit ×
// 10 − 60: packet 0 (5 ms) gives -1.0 and packet 2 (7 ms) gives 1.0. The lost packet reads 0.0.
TEST_F(VoipReportTest, BodySeriesAndTables) {
  t_.upstream.done = 1;
  t_.upstream.stats.avg_delay = 60;
  testing::RecordingStream stream;
  // A null stream only measures, and the length it returns must equal the bytes actually sent.
  const int measured = WriteVoipReportBody(nullptr, t_);
  const int sent = WriteVoipReportBody(&stream, t_);
  EXPECT_EQ(measured, sent);
  EXPECT_EQ(static_cast<size_t>(sent), stream.bytes.size());
  const std::string& body = stream.bytes;
  const std::string in_order[] = {
      "&voip.bandwidth=",
      "&detail.jtr=-1.0,0.0,1.0,",
      "&detail.loss=n,y,n,",
      "&detail.djtr=5.0,0.0,7.0,",  // the downstream is not done: its average delay is 0
      "&detail.dloss=n,y,n,",
      "&detail.console=",
      Encoded("\nUpload Voip packet detail\n[Id, tSent, tRecd]\n0 0 5\n1 - - \n2 40 47\n"),
      Encoded("\nDownload Voip packet detail\n[Id, tSent, tRecd]\n0 0 5\n1 - - \n2 40 47\n"),
  };
  // Each piece is searched for from where the previous one ended, so the pieces must appear in
  // this order and must not overlap.
  size_t at = 0;
  for (const std::string& piece : in_order) {
    const size_t found = body.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n" << body;
    at = found + piece.size();
  }
  EXPECT_EQ(at, body.size()) << "the tables end the body";

  // Switching to the RFC estimator changes only the upstream jitter series: the running J16 × 10 /
  // 16 replaces the deviation from the average delay.
  t_.rfc_jitter = 1;
  testing::RecordingStream rfc;
  WriteVoipReportBody(&rfc, t_);
  // The estimator restarted at packet 0: J16 0, then the lost packet, then |7 − 5| = 2 (2 × 10 / 16
  // tenths).
  EXPECT_NE(rfc.bytes.find("&detail.jtr=0.0,0.0,0.1,"), std::string::npos) << rfc.bytes;
}

// The upload table prints rows 0 to 4999 only, out of 6000 packets. The downstream has no arrays,
// so it contributes no detail series.
TEST_F(VoipReportTest, TablesStopAt5000Packets) {
  t_.packets_per_test = 6000;
  t_.upstream.sent_times.assign(6000, 1);
  t_.upstream.received_times.assign(6000, 2);
  t_.downstream.arrays = false;
  testing::RecordingStream stream;
  WriteVoipReportBody(&stream, t_);
  EXPECT_NE(stream.bytes.find(Encoded("4999 1 2\n")), std::string::npos);
  EXPECT_EQ(stream.bytes.find(Encoded("5000 1 2\n")), std::string::npos);
  EXPECT_EQ(stream.bytes.find("&detail.djtr="), std::string::npos);
}

}  // namespace
}  // namespace zorvi::engine
