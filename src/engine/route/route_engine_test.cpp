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
