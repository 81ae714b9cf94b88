// The local trace on a fake ICMP network: passes, node time-outs, null hops, late answers,
// termination and the failures before the first probe.
#include "engine/route/route_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "testing/fake_icmp.h"

namespace zorvi::engine {
namespace {

using testing::FakeHop;
using testing::FakeIcmpNetwork;
using testing::Ip;

constexpr uint32_t kTarget = Ip(127, 0, 0, 1);

class RouteEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogInit(32000);
    LogStart(0, nullptr, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) DestroyRouteTest(handle_);
  }

  // Runs a trace to 127.0.0.1 (the fake answers whatever the address) and waits for its end.
  int32_t Trace(int32_t pings, int32_t ping_timeout, int32_t node_timeout, int32_t null_hops) {
    EXPECT_EQ(CreateRouteTest(&handle_, "sid", "127.0.0.1", "", pings, ping_timeout, node_timeout,
                              null_hops, -1),
              kErrNone);
    EXPECT_EQ(StartRouteTest(handle_, 1), kErrNone);
    int32_t status = 0;
    GetRouteTestStatus(handle_, &status);
    return status;
  }

  std::vector<int32_t> Column(int (*get)(TestHandle, int32_t, int32_t*)) {
    int32_t count = 0;
    EXPECT_EQ(GetRouteHopCount(handle_, &count), kErrNone);
    std::vector<int32_t> values;
    for (int32_t i = 0; i < count; ++i) {
      int32_t v = 0;
      EXPECT_EQ(get(handle_, i, &v), kErrNone);
      values.push_back(v);
    }
    return values;
  }

  std::string Address(int32_t hop, int32_t probe) {
    char buffer[16] = "junk";
    int32_t length = sizeof buffer;
    EXPECT_EQ(GetRouteHopAddress(handle_, hop, probe, buffer, &length), kErrNone);
    return buffer;
  }

  FakeIcmpNetwork net_;
  TestHandle handle_ = nullptr;
};

TEST_F(RouteEngineTest, DestinationAtHopThreeStopsThePassesThere) {
  net_.SetPath({{Ip(10, 0, 0, 1)}, {Ip(10, 0, 0, 2)}}, {kTarget});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  ASSERT_EQ(Trace(4, 500, 200, 4), kStatusComplete);
  EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(Column(GetRouteHopNull), (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(Address(0, 3), "10.0.0.1");
  EXPECT_EQ(Address(2, 0), "127.0.0.1");
  for (int ttl = 1; ttl <= 3; ++ttl) EXPECT_EQ(net_.ProbesTo(ttl), 4) << ttl;
  for (int ttl = 4; ttl <= 10; ++ttl) EXPECT_LE(net_.ProbesTo(ttl), 1) << "first pass only";
  EXPECT_EQ(net_.ProbesTo(11), 0);
  int32_t rtt = -1;
  EXPECT_EQ(GetRouteProbeRtt(handle_, 1, 3, &rtt), kErrNone);
  EXPECT_GE(rtt, 0);
  EXPECT_EQ(GetRouteProbeRtt(handle_, 1, 4, &rtt), kErrInvalidParameter);
  EXPECT_EQ(GetRouteHopLoss(handle_, 3, &rtt), kErrInvalidParameter);
  EXPECT_EQ(GetRouteHopLoss(handle_, -1, &rtt), kErrInvalidParameter);
  const std::string log = GlobalEngineLog().Text();
  EXPECT_NE(log.find("\nStarting TraceRoute to 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(log.find("Hops = 3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("03: 127.0.0.1 sent:4 received:4 0ms 0ms 0ms 0ms \n"), std::string::npos)
      << log;
  EXPECT_EQ(GetRouteTestError(handle_), kErrNoData);
}

TEST_F(RouteEngineTest, LossOfAHopAndTheOthersNone) {
  FakeHop lossy{Ip(10, 0, 0, 2)};
  lossy.drop_every = 4;  // one in four goes unanswered
  net_.SetPath({{Ip(10, 0, 0, 1)}, lossy}, {kTarget});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  ASSERT_EQ(Trace(8, 150, 200, 4), kStatusComplete);
  EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{0, 250, 0}));
}

// A ping time-out of 0 is the default wait, as the other settings' 0 are their defaults: with
// no wait at all every probe expired at once and each hop looked silent.
TEST_F(RouteEngineTest, APingTimeOutOfZeroWaitsTheDefault) {
  FakeHop slow{Ip(10, 0, 0, 1)};
  slow.delay_ms = 20;
  FakeHop target{kTarget};
  target.delay_ms = 20;
  net_.SetPath({slow, slow}, target);
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  ASSERT_EQ(Trace(3, 0, 1500, 2), kStatusComplete);
  EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_NE(GlobalEngineLog().Text().find("Hops = 3\n"), std::string::npos);
}

TEST_F(RouteEngineTest, SilentHopsFinishAfterTheNodeTimeOutAndNullHopsEndTheTrace) {
  net_.SetPath({{Ip(10, 0, 0, 1)}, {Ip(10, 0, 0, 2)}, {0, true}, {0, true}, {0, true}},
               {kTarget, true});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Trace(2, 100, 300, 2), kStatusComplete);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Hops 1 and 2 answered and finished, which ends the trace by the null-hop rule (finished hops
  // count, answered or not); the record after them is the gap, the next the destination.
  const std::vector<int32_t> nulls = Column(GetRouteHopNull);
  ASSERT_EQ(nulls.size(), 4u);
  EXPECT_EQ(nulls[0], 1);
  EXPECT_EQ(nulls[1], 1);
  EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{0, 0, 1000, 1000}));
  EXPECT_EQ(Address(3, 0), "") << "the destination record has no probe that answered";
  // The window was the last answering hop + null hops: nothing beyond hop 10 was probed.
  EXPECT_EQ(net_.ProbesTo(11), 0);
  const std::string log = GlobalEngineLog().Text();
  EXPECT_NE(log.find("Hops = 4\n"), std::string::npos) << log;
  EXPECT_NE(log.find("999: ? sent:2 received:0 - - \n"), std::string::npos) << log;
  EXPECT_NE(log.find("1000: 127.0.0.1 sent:2 received:0 - - \n"), std::string::npos) << log;
}

TEST_F(RouteEngineTest, AnswersAfterTheNodeTimeOutChangeNothing) {
  // The ping time-out (800 ms) outlasts the node time-out (100 ms): the second router answers
  // after 400 ms, when the trace has long finished with its hop.
  FakeHop slow{Ip(10, 0, 0, 2)};
  slow.delay_ms = 400;
  net_.SetPath({{Ip(10, 0, 0, 1)}, slow}, {kTarget, true});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  ASSERT_EQ(Trace(2, 800, 100, 3), kStatusComplete);
  int32_t loss = 0;
  ASSERT_EQ(GetRouteHopLoss(handle_, 1, &loss), kErrNone);
  EXPECT_EQ(loss, 1000) << "the late answers were not counted";
  EXPECT_EQ(net_.Outstanding(), 0) << "the trace ended its probes before it finished";
  DestroyRouteTest(handle_);
  handle_ = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the slow answers
}

// Routers at Linux's default ICMP rate limit (a burst of 6 answers, then 1 a second): the 7
// probes of each hop are spread out enough that every one is answered.
TEST_F(RouteEngineTest, RateLimitedRoutersAnswerEveryProbe) {
  FakeHop r1{Ip(10, 0, 0, 1)};
  r1.rate_limited = true;
  FakeHop r2{Ip(10, 0, 0, 2)};
  r2.rate_limited = true;
  net_.SetPath({r1, r2}, {kTarget});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Trace(7, 1000, 600, 4), kStatusComplete);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(net_.RateLimited(), 0) << "no answer was held back by a router's limit";
  for (int ttl = 1; ttl <= 3; ++ttl) EXPECT_EQ(net_.ProbesTo(ttl), 7) << ttl;
  // The spread (1.5 s) and the node time-out; no more.
  EXPECT_LT(took, std::chrono::milliseconds(1500 + 600 + 1500));
}

// An unreachable answer at hop 2 ends the route there. The router answers every TTL from 2 on
// (the hops behind it would only repeat it), slowly, so that more than one of the hop's probes
// is out before the first answer: each of their answers counts, and no probe follows.
TEST_F(RouteEngineTest, AnUnreachableHopEndsTheRouteAndItsAnswersCount) {
  FakeHop unreachable{Ip(10, 0, 0, 2)};
  unreachable.status = platform::kIcmpStatusOther;
  unreachable.delay_ms = 300;
  std::vector<FakeHop> path = {{Ip(10, 0, 0, 1)}};
  for (int i = 0; i < 10; ++i) path.push_back(unreachable);
  net_.SetPath(path, {kTarget});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  ASSERT_EQ(Trace(4, 1000, 400, 4), kStatusComplete);
  EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(Address(1, 0), "10.0.0.2");
  // Only what went out before the first answer came back (300 ms: three passes of 100 ms here,
  // fewer on a machine that runs the trace slowly, one more when it holds the answer back).
  const int to_hop_2 = net_.ProbesTo(2);
  EXPECT_GE(to_hop_2, 1);
  EXPECT_LE(to_hop_2, 4);
  for (int ttl = 3; ttl <= 10; ++ttl) EXPECT_LE(net_.ProbesTo(ttl), 4) << ttl;
  const std::string log = GlobalEngineLog().Text();
  EXPECT_NE(log.find("Hops = 2\n"), std::string::npos) << log;
  const std::string n = std::to_string(to_hop_2);
  EXPECT_NE(log.find("02: 10.0.0.2 sent:" + n + " received:" + n + " 300ms "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n03: "), std::string::npos) << log;
}

// Links that lose everything, answer late or answer out of order: the trace still ends by its
// rules within its time-outs, and each answer belongs to its own probe.
TEST_F(RouteEngineTest, SilentLateAndReorderingLinks) {
  {
    SCOPED_TRACE("every answer arrives in the reverse order of its probes");
    FakeHop r1{Ip(10, 0, 0, 1)};
    r1.delays_ms = {90, 60, 30, 0};
    FakeHop target{kTarget};
    target.delays_ms = {60, 40, 20, 0};
    net_.SetPath({r1}, target);
    platform::ScopedIcmpEchoOpener use(net_.Opener());
    ASSERT_EQ(Trace(4, 1000, 300, 4), kStatusComplete);
    EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{0, 0}));
    for (int32_t probe = 0; probe < 4; ++probe) {
      int32_t rtt = -1;
      ASSERT_EQ(GetRouteProbeRtt(handle_, 0, probe, &rtt), kErrNone);
      EXPECT_EQ(rtt, 90 - 30 * probe) << probe;
      ASSERT_EQ(GetRouteProbeRtt(handle_, 1, probe, &rtt), kErrNone);
      EXPECT_EQ(rtt, 60 - 20 * probe) << probe;
    }
    DestroyRouteTest(handle_);
    handle_ = nullptr;
  }
  {
    SCOPED_TRACE("nothing answers at all");
    net_.SetPath({{0, true}, {0, true}}, {kTarget, true});
    platform::ScopedIcmpEchoOpener use(net_.Opener());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Trace(2, 200, 300, 3), kStatusComplete);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Column(GetRouteHopLoss), (std::vector<int32_t>{1000, 1000}));
    const std::string log = GlobalEngineLog().Text();
    EXPECT_NE(log.find("Hops = 2\nEndMs = -1\nMaxMs = -1\nEndLoss = 0.0%\nMaxLoss = 100.0%\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("999: ? sent:2 received:0 - - \n"), std::string::npos) << log;
    DestroyRouteTest(handle_);
    handle_ = nullptr;
  }
  {
    SCOPED_TRACE("the target answers only after the ping time-out");
    FakeHop late{kTarget};
    late.delay_ms = 400;
    net_.SetPath({{Ip(10, 0, 0, 1)}}, late);
    platform::ScopedIcmpEchoOpener use(net_.Opener());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Trace(2, 100, 300, 2), kStatusComplete);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    const std::vector<int32_t> loss = Column(GetRouteHopLoss);
    ASSERT_GE(loss.size(), 2u);
    EXPECT_EQ(loss[0], 0);
    EXPECT_EQ(loss[1], 1000);
  }
}

TEST_F(RouteEngineTest, TerminateEndsWithStatusNine) {
  net_.SetPath({{0, true}}, {kTarget, true});
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  ASSERT_EQ(CreateRouteTest(&handle_, nullptr, "127.0.0.1", "", 4, 20000, 20000, 20, -1), kErrNone);
  ASSERT_EQ(StartRouteTest(handle_, 0), kErrNone);
  int32_t status = 0;
  for (int i = 0; i < 500 && status != kStatusTesting; ++i) {
    GetRouteTestStatus(handle_, &status);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TerminateRouteTest(handle_), kErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  GetRouteTestStatus(handle_, &status);
  EXPECT_EQ(status, kStatusTerminated);
  EXPECT_EQ(net_.Outstanding(), 0);
}

TEST_F(RouteEngineTest, FailuresBeforeTheFirstProbe) {
  platform::ScopedIcmpEchoOpener use(net_.Opener());
  ASSERT_EQ(CreateRouteTest(&handle_, nullptr, "0.0.0.0", "", 1, 10, 10, 1, -1), kErrNone);
  ASSERT_EQ(StartRouteTest(handle_, 1), kErrNone);
  int32_t status = 0;
  GetRouteTestStatus(handle_, &status);
  EXPECT_EQ(status, kStatusFailed);
  EXPECT_EQ(GetRouteTestError(handle_), kErrDnsLookup);
  EXPECT_EQ(GetLastTestError(), kErrDnsLookup);
  int32_t count = 0;
  EXPECT_EQ(GetRouteHopCount(handle_, &count), kErrDnsLookup);
  EXPECT_NE(GlobalEngineLog().Text().find("TraceRoute: Invalid IP address 0.0.0.0\n"),
            std::string::npos);

  net_.SetOpenFails(true);
  DestroyRouteTest(handle_);
  ASSERT_EQ(CreateRouteTest(&handle_, nullptr, "127.0.0.1", "", 1, 10, 10, 1, -1), kErrNone);
  ASSERT_EQ(StartRouteTest(handle_, 1), kErrNone);
  GetRouteTestStatus(handle_, &status);
  EXPECT_EQ(status, kStatusFailed);
  EXPECT_EQ(GetRouteTestError(handle_), kErrSocket);
  EXPECT_NE(GlobalEngineLog().Text().find("TraceRoute: IcmpCreateFile failed\n"),
            std::string::npos);
}

TEST_F(RouteEngineTest, CreateDefaultsAndBounds) {
  ASSERT_EQ(CreateRouteTest(&handle_, nullptr, "x", "", 0, 0, 0, 0, -1), kErrNone);
  int32_t pings = 0;
  EXPECT_EQ(GetRoutePingsPerHop(handle_, &pings), kErrNone);
  EXPECT_EQ(pings, 4);
  TestHandle other = nullptr;
  EXPECT_EQ(CreateRouteTest(&other, nullptr, "x", "", kRouteMaxPingsPerHop + 1, 0, 0, 0, -1),
            kErrInvalidParameter);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(CreateRouteTest(&other, nullptr, "x", "", 1, kRouteMaxPingTimeoutMs + 1, 0, 0, -1),
            kErrInvalidParameter);
  EXPECT_EQ(CreateRouteTest(&other, nullptr, "x", "", 1, -1, 0, 0, -1), kErrInvalidParameter);
  EXPECT_EQ(CreateRouteTest(&other, nullptr, "x", "", 1, 0, kRouteMaxNodeTimeoutMs + 1, 0, -1),
            kErrInvalidParameter);
  EXPECT_EQ(CreateRouteTest(&other, nullptr, "x", "", 1, 0, 0, kRouteMaxNullHops + 1, -1),
            kErrInvalidParameter);
  EXPECT_EQ(GetRouteTestStatus(nullptr, &pings), kErrInvalidHandle);
  EXPECT_EQ(GetRouteHopCount(&pings, &pings), kErrInvalidHandle);
}

}  // namespace
}  // namespace zorvi::engine
