/*
 * Tests the send and receive statistics against hand-built snapshots, checking the counters, the
 * series and the exact text. It also checks that reading a snapshot from descriptor -1 fails.
 */
#include "testserver/speed/transfer_statistics.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::testserver {
namespace {

// A sending-side snapshot with every has_ flag set and an open window, so a window closing counts
// only where a test sets snd_wnd to 0.
TcpSnapshot Sending(uint8_t ca_state, uint32_t total_retrans, uint64_t bytes_retrans) {
  TcpSnapshot s;
  s.ca_state = ca_state;
  s.pmtu = 1500;
  s.snd_mss = 1448;
  s.total_retrans = total_retrans;
  s.bytes_retrans = bytes_retrans;
  s.has_bytes_retrans = s.has_dsack_dups = s.has_snd_wnd = s.has_rcv_ooopack = true;
  s.snd_wnd = 65535;
  return s;
}

TEST(SendStatistics, WithoutSnapshotsEverythingIsZero) {
  SendStatistics statistics(10);
  EXPECT_EQ(statistics.Text(),
            "&tcpmtu=0&tcptxrtxtmo=0&tcptxrtxfast=0&tcptxpretx=0&tcptxbretx=0&tcptxsndwinclose=0"
            "&tcptxrcvwinupd=0&tcptxrcvacktoomuch=0&tcptxrcvdupack=0&tcptxsndprobe=0"
            "&tcptxpersisttimeo=0&tcpbyteslost=0&detail.xsz=0&eof=");
}

// Rises go to intervals: 2896 at 40 ms and 1448 at 60 ms sum to 4344 in interval 0, and 150 ms
// adds nothing to interval 1. Then 7240 - 4344 = 2896 arrives at 320 ms in interval 3, with
// interval 2 filled as 0.
TEST(SendStatistics, CountsRecoveriesAndRetransmissionsPerInterval) {
  SendStatistics statistics(100);
  statistics.Sample(Sending(0, 0, 0), 0);
  statistics.Sample(Sending(kTcpCaRecovery, 2, 2896), 40);  // fast recovery begins
  statistics.Sample(Sending(kTcpCaRecovery, 3, 4344), 60);  // still the same one
  statistics.Sample(Sending(0, 3, 4344), 150);
  TcpSnapshot loss = Sending(kTcpCaLoss, 5, 7240);
  loss.snd_wnd = 0;  // the peer's window closed
  loss.probes = 2;
  loss.dsack_dups = 1;
  statistics.Sample(loss, 320);
  const SendCounters& c = statistics.counters();
  EXPECT_EQ(c.mtu, 1500u);
  // The 60 ms sample stays in recovery, so that recovery counts once.
  EXPECT_EQ(c.fast_retransmits, 1u);
  EXPECT_EQ(c.rtx_timeouts, 1u);
  EXPECT_EQ(c.packets_retransmitted, 5u);
  EXPECT_EQ(c.bytes_retransmitted, 7240u);
  EXPECT_EQ(c.window_closings, 1u);
  EXPECT_EQ(c.probes_sent, 2u);
  EXPECT_EQ(c.duplicate_acks, 1u);
  EXPECT_EQ(c.bytes_lost, 7240u - 1448u);  // less the retransmission the peer had already
  EXPECT_EQ(statistics.Text(),
            "&tcpmtu=1500&tcptxrtxtmo=1&tcptxrtxfast=1&tcptxpretx=5&tcptxbretx=7240"
            "&tcptxsndwinclose=1&tcptxrcvwinupd=0&tcptxrcvacktoomuch=0&tcptxrcvdupack=1"
            "&tcptxsndprobe=2&tcptxpersisttimeo=0&tcpbyteslost=5792"
            "&detail.xsz=4&detail.xms=0,100,200,300&detail.xby=4344,0,0,2896&eof=");
}

// Only two intervals: the first sample's 100 goes to interval 0 as a rise from zero. The 5000 ms
// sample adds its rise of 300 - 100 = 200 to interval 1.
TEST(SendStatistics, MtuFallsBackToSegmentSizeAndTheSeriesIsBounded) {
  SendStatistics statistics(2);
  TcpSnapshot s = Sending(0, 0, 100);
  s.pmtu = 0;
  statistics.Sample(s, 0);
  s.bytes_retrans = 300;
  statistics.Sample(s, 5000);  // far beyond the two intervals: added to the last
  EXPECT_EQ(statistics.counters().mtu, 1448u + 40u);
  StatisticsSeries series = statistics.series();
  EXPECT_EQ(series.ms, (std::vector<int64_t>{0, 100}));
  EXPECT_EQ(series.bytes, (std::vector<uint64_t>{100, 200}));
}

TEST(ReceiveStatistics, OutOfOrderSegmentsAreTheLossSeries) {
  ReceiveStatistics statistics(100);
  TcpSnapshot s;
  s.pmtu = 65536;
  s.rcv_mss = 1000;
  s.has_rcv_ooopack = true;
  statistics.Sample(s, 0);
  s.rcv_ooopack = 3;
  // The rise from 0 to 3 segments at 120 ms, times MSS 1000, puts 3000 bytes into interval 1. The
  // pmtu of 65536 is taken as the MTU as it stands.
  statistics.Sample(s, 120);
  EXPECT_EQ(statistics.counters().packets_out_of_order, 3u);
  EXPECT_EQ(statistics.Text(),
            "&tcpmtu=65536&tcprxpooo=3&tcprxbooo=3000&tcprxpow=0&tcprxbow=0&tcprxdop=0"
            "&tcprxdob=0&tcprxpdp=0&tcprxpdb=0&tcprxcrcerr=0&tcprxboff=0&tcprxts=0"
            "&tcprxprobe=0&tcprxwinzeroup=0&tcpbyteslost=3000"
            "&detail.uxsz=2&detail.uxms=0,100&detail.uxby=0,3000&eof=");
}

TEST(ReadTcpSnapshot, RefusesWhatIsNotATcpSocket) {
  TcpSnapshot s;
  // -1 is no descriptor, so getsockopt fails and the call returns false.
  EXPECT_FALSE(ReadTcpSnapshot(-1, &s));
}

}  // namespace
}  // namespace zorvi::testserver
