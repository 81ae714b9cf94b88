// Statistics, gap records, the report's hop walk and the summary lines on hop fixtures.
#include "engine/route/route_hops.h"

#include <gtest/gtest.h>

#include "engine/route/route_context.h"

namespace zorvi::engine {
namespace {

constexpr uint32_t kR1 = 0x0A000001;      // 10.0.0.1
constexpr uint32_t kR2 = 0x0A000002;      // 10.0.0.2
constexpr uint32_t kTarget = 0x0A000009;  // 10.0.0.9

// A local hop with pings probes, of which the first answers.size() answered with these rtts.
RouteHop Hop(int32_t number, uint32_t address, std::vector<int32_t> answers, int32_t pings = 4,
             int32_t status = 11) {
  // sent is set to pings and in_flight stays false, so every unanswered probe counts as lost.
  // Answered probes go out 100 ms apart from 1000, and each receive time is its send time plus its
  // rtt.
  RouteHop hop = MakeHop(number, pings);
  hop.sent = pings;
  hop.received = static_cast<int32_t>(answers.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    hop.probes[i].status = status;
    hop.probes[i].reply_address = address;
    hop.probes[i].send_time = 1000 + static_cast<uint32_t>(i) * 100;
    hop.probes[i].receive_time = hop.probes[i].send_time + static_cast<uint32_t>(answers[i]);
  }
  return hop;
}

// hop_count stays 0 and no flag is set, so a test must mark the destination as reached itself.
RouteTrace Trace(std::vector<RouteHop> hops) {
  RouteTrace t;
  t.pings_per_hop = 4;
  t.destination = kTarget;
  t.destination_text = "10.0.0.9";
  t.hops = std::move(hops);
  return t;
}

TEST(RouteStatistics, FourProbesThreeRepliesLose250PerMille) {
  // Four sent and three replied: loss is (1 * 1000 + 2) / 4 = 250, and the report's detail shows
  // 25.
  RouteTrace t = Trace({Hop(1, kR1, {10, 5, 3})});
  ComputeStatistics(&t);
  const RouteHop& h = t.hops[0];
  EXPECT_EQ(h.loss, 250);
  EXPECT_EQ(h.min, 3);
  EXPECT_EQ(h.max, 10);
  EXPECT_EQ(h.avg, 6);  // (18 + 3/2) / 3
  EXPECT_EQ(h.address, kR1);
  EXPECT_EQ(t.hop_count, 1);
  EXPECT_EQ(t.max_ms, 10);
  EXPECT_EQ(t.max_loss, 250);
  EXPECT_NE(RouteReportHops(t).find("&detail.loss=25,"), std::string::npos);
}

TEST(RouteStatistics, LossRoundsAndSilentHopsHaveNoTimes) {
  struct Case {
    int32_t sent, received, loss;
  } cases[] = {{7, 7, 0}, {7, 6, 143}, {3, 1, 667}, {7, 0, 1000}, {0, 0, 0}};
  for (const Case& c : cases) {
    RouteHop hop = MakeHop(1, 7);
    hop.sent = c.sent;
    hop.received = c.received;
    // Only status and address are set, so these replies have an rtt of 0. Nothing here is in
    // flight, so every unanswered probe is lost.
    for (int32_t i = 0; i < c.received; ++i) {
      hop.probes[static_cast<size_t>(i)].status = 11;
      hop.probes[static_cast<size_t>(i)].reply_address = kR1;
    }
    RouteTrace t = Trace({hop});
    ComputeStatistics(&t);
    EXPECT_EQ(t.hops[0].loss, c.loss) << c.sent << "/" << c.received;
    if (c.received == 0) {
      EXPECT_EQ(t.hops[0].avg, -1);
      EXPECT_EQ(t.hops[0].min, -1);
      EXPECT_EQ(t.hops[0].max, -1);
    }
  }
}

// The statistics pass runs about once a second while probes are still out: what it finds then
// must not stay in the trace's figures once the answers are in.
TEST(RouteStatistics, LargestLossIsRecomputedFromScratch) {
  // Since no probe is marked in flight, the first pass counts six losses of seven: (6000 + 3) / 7
  // = 857, and max_loss becomes 857.
  RouteHop early = Hop(1, kR1, {20}, 7);  // one answer in, six probes still out
  RouteTrace t = Trace({early});
  ComputeStatistics(&t);
  RouteHop& hop = t.hops[0];
  // Probes 1 to 5 answer in 3 ms, so max_ms stays at the 20 from the first pass.
  for (size_t i = 1; i < 6; ++i) {  // five more answers; the seventh probe was lost
    hop.probes[i].status = 11;
    hop.probes[i].reply_address = kR1;
    hop.probes[i].send_time = 1000;
    hop.probes[i].receive_time = 1003;
  }
  hop.received = 6;
  // The second pass must reset max_loss to 0 before the walk, otherwise 857 from the first pass
  // would remain.
  ComputeStatistics(&t);
  EXPECT_EQ(hop.loss, 143);
  EXPECT_EQ(t.max_loss, 143) << "the largest loss of the final figures, not of an early pass";
  EXPECT_EQ(t.max_ms, 20);
  EXPECT_NE(RouteReportHead(t, RouteSettings{}, ReportOptions{}).find("&route.maxloss=14"),
            std::string::npos);
}

TEST(RouteStatistics, ProbesInFlightAreNeitherAnsweredNorLost) {
  struct Case {
    int32_t sent, received, in_flight, loss;
  } cases[] = {{7, 1, 6, 0}, {7, 1, 5, 500}, {7, 6, 0, 143}, {3, 0, 3, 0}, {3, 0, 0, 1000}};
  for (const Case& c : cases) {
    RouteHop hop = MakeHop(1, 7);
    hop.sent = c.sent;
    hop.received = c.received;
    for (int32_t i = 0; i < c.received; ++i) {
      hop.probes[static_cast<size_t>(i)].status = 11;
      hop.probes[static_cast<size_t>(i)].reply_address = kR1;
    }
    for (int32_t i = 0; i < c.in_flight; ++i) {
      // Flags are set from the last sent probe backwards, so they stay clear of the answered
      // probes at the front.
      hop.probes[static_cast<size_t>(c.sent - 1 - i)].in_flight = true;
    }
    RouteTrace t = Trace({hop});
    ComputeStatistics(&t);
    EXPECT_EQ(t.hops[0].loss, c.loss) << c.sent << "/" << c.received << "/" << c.in_flight;
    EXPECT_EQ(t.max_loss, c.loss);
  }
}

TEST(RouteStatistics, AnUnreachableHopEndsTheRoute) {
  // Hop 2 answers with status 3 and is flagged unreachable. It is record 1, so EndAtUnreachable
  // keeps two records and caps all three counters at 2, dropping hops 3 and 4.
  RouteHop unreachable = Hop(2, kR2, {5, 5}, 2, 3);
  unreachable.flags |= kHopUnreachable;
  RouteTrace t = Trace(
      {Hop(1, kR1, {1, 1}, 2), unreachable, Hop(3, kR2, {9, 9}, 2, 3), Hop(4, kR2, {9, 9}, 2, 3)});
  t.hop_count = 4;
  t.highest_hop = 4;
  t.last_answering = 4;
  EndAtUnreachable(&t);
  ComputeStatistics(&t);
  ASSERT_EQ(t.hops.size(), 2u);
  EXPECT_EQ(t.hop_count, 2);
  EXPECT_EQ(t.highest_hop, 2);
  EXPECT_EQ(t.last_answering, 2);
  // Taken from hop 2's 5 ms answers, since hop 1 answered in 1 ms.
  EXPECT_EQ(t.max_ms, 5);
  AppendGapRecords(&t);
  // hop_count 2 equals the record count, so AppendGapRecords returns at its first bounds check.
  EXPECT_EQ(t.hop_count, 2) << "no records behind an unreachable hop to mark";
  // The destination was not reached and there is no 1000 record, so every record is counted.
  EXPECT_EQ(ReportedHopCount(t), 2u);

  RouteTrace clean = Trace({Hop(1, kR1, {1}), Hop(2, kTarget, {2})});
  clean.hop_count = 2;
  // Neither hop is flagged unreachable, so the trace keeps its records and counters.
  EndAtUnreachable(&clean);
  EXPECT_EQ(clean.hops.size(), 2u);
  EXPECT_EQ(clean.hop_count, 2);
}

TEST(RouteStatistics, ProbeSpacingWithinARoutersRateLimit) {
  struct Case {
    int32_t pings;
    uint32_t node_timeout_ms, spacing_ms;
  } cases[] = {{1, 6000, 0},   {4, 6000, 0},  {6, 6000, 0},   {7, 6000, 250}, {8, 6000, 214},
               {30, 6000, 51}, {7, 400, 200}, {7, 2000, 250}, {7, 100, 50},   {4, 100, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(HopProbeSpacingMs(c.pings, c.node_timeout_ms), c.spacing_ms)
        << c.pings << " pings, node time-out " << c.node_timeout_ms;
  }
  // With the page's 7 probes, a router at Linux's default limit (6 at once, then one a second)
  // has the seventh half a second after it could answer it.
  EXPECT_GE(HopProbeSpacingMs(7, 6000) * 6, 1000u + 450u);
}

TEST(RouteStatistics, WalkStopsAtTheDestinationHop) {
  // Status 0 makes these echo replies. The hop's rtts are 8 and 9 of four probes, so its loss is
  // 500.
  RouteHop dest = Hop(3, kTarget, {8, 9}, 4, 0);
  dest.flags |= kHopDestination;
  RouteHop beyond = Hop(4, kTarget, {50, 50, 50, 50}, 4, 0);
  beyond.flags |= kHopDestination;
  RouteTrace t = Trace({Hop(1, kR1, {1, 1, 1, 1}), Hop(2, kR2, {2, 2, 2, 2}), dest, beyond});
  t.flags |= kTraceDestinationReached;
  t.hop_count = 4;  // raised during the passes by the hop beyond
  // Walking sets hop_count to each answering position (1, 2, 3) and breaks at hop 3, so the 4 set
  // here is overwritten and hop 4's 50 ms never counts.
  ComputeStatistics(&t);
  EXPECT_EQ(t.hop_count, 3);
  EXPECT_EQ(t.end_ms, 9);  // (17 + 1) / 2
  EXPECT_EQ(t.end_loss, 500);
  EXPECT_EQ(t.max_loss, 500);
  EXPECT_EQ(t.max_ms, 9) << "the hop beyond the destination is not walked";
  // The destination was reached, so the walk stops once the count reaches hop_count 3.
  EXPECT_EQ(ReportedHopCount(t), 3u);
}

TEST(RouteStatistics, GapAndDestinationRecordsAfterSilentHops) {
  // Hops 3 to 5 send four probes each and get no replies, so their loss is 1000 per mille, shown
  // as 100 in the report.
  RouteTrace t = Trace({Hop(1, kR1, {1, 1, 1, 1}), Hop(2, kR2, {2, 2, 2, 2}), Hop(3, 0, {}),
                        Hop(4, 0, {}), Hop(5, 0, {})});
  // The finished flag does not stop the walk; only destination and unreachable flags do.
  for (size_t i = 2; i < 5; ++i) t.hops[i].flags |= kHopFinished;
  ComputeStatistics(&t);
  ASSERT_EQ(t.hop_count, 2);
  AppendGapRecords(&t);
  EXPECT_EQ(t.hop_count, 4);
  EXPECT_EQ(t.hops[2].number, kGapHopNumber);
  EXPECT_EQ(t.hops[3].number, kDestinationHopNumber);
  EXPECT_EQ(t.hops[3].address, kTarget);
  // Records after the destination record keep their numbers but are not reported, since
  // ReportedHopCount stops at 1000.
  EXPECT_EQ(t.hops[4].number, 5);
  // The report lists the hops up to and including the destination record.
  EXPECT_EQ(ReportedHopCount(t), 4u);
  const std::string hops = RouteReportHops(t);
  EXPECT_NE(hops.find("&detail.hops=1,2,999,1000,&"), std::string::npos) << hops;
  EXPECT_NE(hops.find("&detail.ips=10.0.0.1,10.0.0.2,?,10.0.0.9,&"), std::string::npos) << hops;
  EXPECT_NE(hops.find("&detail.loss=0,0,100,100,&"), std::string::npos) << hops;
}

TEST(RouteStatistics, GapRecordsOnlyWhereRecordsExist) {
  // hop_count 1 equals the record count, so nothing is marked.
  RouteTrace one = Trace({Hop(1, kR1, {1})});
  ComputeStatistics(&one);
  AppendGapRecords(&one);
  EXPECT_EQ(one.hop_count, 1) << "no record after the last answering hop";

  // There is room for the gap at hops[1] but none for a destination record after it.
  RouteTrace two = Trace({Hop(1, kR1, {1}), Hop(2, 0, {})});
  ComputeStatistics(&two);
  AppendGapRecords(&two);
  EXPECT_EQ(two.hop_count, 2);
  EXPECT_EQ(two.hops[1].number, kGapHopNumber);

  // No hop answers, so hop_count stays 0 and the first record becomes the gap.
  RouteTrace none = Trace({Hop(1, 0, {}), Hop(2, 0, {})});
  ComputeStatistics(&none);
  AppendGapRecords(&none);
  EXPECT_EQ(none.hop_count, 2);
  EXPECT_EQ(none.hops[0].number, kGapHopNumber);
  EXPECT_EQ(none.hops[1].number, kDestinationHopNumber);
}

TEST(RouteStatistics, ServerHopsKeepTheirFigures) {
  // The default avg of -1 makes this a silent server hop, and the loss of 1000 set here still
  // raises max_loss.
  RouteHop silent = MakeHop(1, 4);
  silent.from_server = true;
  silent.loss = 1000;
  RouteHop dest = MakeHop(2, 4);
  dest.from_server = true;
  dest.avg = 12;
  dest.min = 10;
  dest.max = 15;
  dest.loss = 50;
  dest.address = kTarget;
  dest.flags |= kHopDestination;
  RouteTrace t = Trace({silent, dest});
  t.hop_count = 2;
  // Server hops never set hop_count, so the 2 given above stays.
  ComputeStatistics(&t);
  EXPECT_TRUE(t.hops[0].finished()) << "a server hop without an average is a null hop";
  EXPECT_TRUE(t.destination_reached());
  EXPECT_EQ(t.end_ms, 12);
  EXPECT_EQ(t.end_loss, 50);
  EXPECT_EQ(t.max_ms, 15);
  EXPECT_EQ(t.max_loss, 1000);
  EXPECT_EQ(t.hop_count, 2);
}

TEST(RouteStatistics, SummaryLines) {
  RouteHop dest = Hop(2, kTarget, {4, 6}, 3, 0);
  dest.flags |= kHopDestination;
  // Hop 2 replies with 4 and 6 ms of three probes: avg (10 + 1) / 2 = 5 and loss (1000 + 1) / 3 =
  // 333. Hop 3 follows the destination and is neither walked nor printed.
  RouteTrace t = Trace({Hop(1, kR1, {1, 2, 3}, 3), dest, Hop(3, kTarget, {1}, 3, 0)});
  t.flags |= kTraceDestinationReached;
  ComputeStatistics(&t);
  EXPECT_EQ(TraceSummary(t, "target.example", 1234),
            "TraceRoute to target.example : ElapsedTime = 1234ms\n"
            "Hops = 2\n"
            "EndMs = 5\n"
            "MaxMs = 6\n"
            "EndLoss = 33.3%\n"
            "MaxLoss = 33.3%\n\n"
            "01: 10.0.0.1 sent:3 received:3 1ms 2ms 3ms \n"
            "02: 10.0.0.9 sent:3 received:2 4ms 6ms - \n");
}

TEST(RouteReport, HeadAndHopSections) {
  // With two probes that both replied, the loss is 0. Hop 1 averages (4 + 1) / 2 = 2, and the
  // name's space and ampersand appear percent-encoded in nname.
  RouteHop dest = Hop(2, kTarget, {4, 6}, 2, 0);
  dest.flags |= kHopDestination;
  dest.name = "a b&c";
  RouteTrace t = Trace({Hop(1, kR1, {1, 3}, 2), dest});
  t.flags |= kTraceDestinationReached;
  t.from_text = "10.0.0.100";
  t.entered_name = "target";
  t.dns_time = 2;
  ComputeStatistics(&t);
  RouteSettings s;
  s.sid = "abc";
  ReportOptions o;
  o.test_id = 77;
  o.test_spec_id = -3;
  EXPECT_EQ(RouteReportHead(t, s, o),
            "plugin=route&src=act&ip=0.0.0.0&pxy=n&testto=10.0.0.9&testspecid=-3&sid=abc"
            "&testid=77&route.ipto=10.0.0.9&route.ipfrom=10.0.0.100&route.enteredname=target"
            "&route.dnstime=2&route.hops=2&route.endms=5&route.maxms=6&route.endloss=0"
            "&route.maxloss=0");
  EXPECT_EQ(RouteReportHops(t),
            "&detail.ms=2,5,&detail.minms=1,4,&detail.maxms=3,6,&detail.loss=0,0,"
            "&detail.ips=10.0.0.1,10.0.0.9,&detail.hops=1,2,&detail.nname=-,a%20b%26c,");
  // An empty trace gives "-" for every detail list.
  EXPECT_EQ(RouteReportHops(Trace({})),
            "&detail.ms=-&detail.minms=-&detail.maxms=-&detail.loss=-&detail.ips=-&detail.hops=-"
            "&detail.nname=-");
}

}  // namespace
}  // namespace zorvi::engine
