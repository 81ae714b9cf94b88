// The ICMP echo service against 127.0.0.1, where this process may open an ICMP socket (root,
// CAP_NET_RAW or a ping group); skipped otherwise. Loopback only: no probe leaves the host.
#include "platform/icmp_echo.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace zorvi::platform {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// A fixed 19-byte payload sent unchanged with every probe.
constexpr std::array<uint8_t, 19> kPayload = {8, 0, 0,   0,   1,   2,   0,   0,   0,  0,
                                              0, 0, 'V', 'a', 'r', 'n', 'a', 'q', 'u'};

// One blocking probe to loopback must come back as an echo reply from loopback itself. Its
// millisecond time must be the microsecond time divided by 1000, rounded down.
void ExpectEchoReplies(IcmpEcho& icmp) {
  const IcmpEchoResult r = icmp.Echo(kLoopback, 64, kPayload, 2000);
  ASSERT_TRUE(r.replied);
  EXPECT_EQ(r.status, kIcmpStatusEchoReply);
  EXPECT_EQ(r.address, kLoopback);
  EXPECT_LT(r.rtt_ms, 1000u);
  // For example, rtt_us 1999 must pair with rtt_ms 1, not 2.
  EXPECT_EQ(r.rtt_ms, r.rtt_us / 1000);
}

// Many probes at once from many threads: each gets its own answer, none is lost.
void ExpectParallelProbesMatched(IcmpEcho& icmp) {
  // Eight threads send five probes each, so 40 probes can be outstanding on one handle at once.
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::atomic<int> replies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // TTLs 1 through 5 all still reach loopback, so each probe must end as an echo reply, not
        // as a TTL expiry.
        const IcmpEchoResult r = icmp.Echo(kLoopback, 1 + i, kPayload, 2000);
        if (r.replied && r.status == kIcmpStatusEchoReply) ++replies;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A reply taken by the wrong probe, or a lost one, would leave the count below 8 × 5 = 40.
  EXPECT_EQ(replies.load(), kThreads * kEach);
}

TEST(IcmpEcho, RawSocketEchoToLoopback) {
  std::string why;
  std::unique_ptr<IcmpEcho> icmp = OpenIcmpSocket(IcmpSocketKind::kRaw, &why);
  // Opening a raw socket needs root or CAP_NET_RAW; without it the test is skipped with the reason
  // the opener gave.
  if (icmp == nullptr) GTEST_SKIP() << why;
  EXPECT_EQ(icmp->kind(), IcmpSocketKind::kRaw);
  ExpectEchoReplies(*icmp);
  ExpectParallelProbesMatched(*icmp);
}

TEST(IcmpEcho, PingSocketEchoToLoopback) {
  std::string why;
  std::unique_ptr<IcmpEcho> icmp = OpenIcmpSocket(IcmpSocketKind::kPing, &why);
  // A ping socket needs the process's group to be allowed by the system; otherwise the test is
  // skipped.
  if (icmp == nullptr) GTEST_SKIP() << why;
  EXPECT_EQ(icmp->kind(), IcmpSocketKind::kPing);
  ExpectEchoReplies(*icmp);
  ExpectParallelProbesMatched(*icmp);
}

TEST(IcmpEcho, TwoHandlesDoNotTakeEachOthersReplies) {
  std::string why;
  std::unique_ptr<IcmpEcho> a = OpenSystemIcmpEcho(&why);
  std::unique_ptr<IcmpEcho> b = OpenSystemIcmpEcho(&why);
  if (a == nullptr || b == nullptr) GTEST_SKIP() << why;
  // Two handles probe loopback at the same time, so each must ignore the replies meant for the
  // other's probes.
  std::thread other([&] { ExpectParallelProbesMatched(*b); });
  ExpectParallelProbesMatched(*a);
  other.join();
}

TEST(IcmpEcho, CancelEndsEveryProbeAndLaterOnesAtOnce) {
  std::string why;
  std::unique_ptr<IcmpEcho> icmp = OpenSystemIcmpEcho(&why);
  if (icmp == nullptr) GTEST_SKIP() << why;
  icmp->Cancel();
  // The 60 s time-out would make this test hang if the cancelled handle did not end the probe at
  // once.
  const IcmpEchoResult r = icmp->Echo(kLoopback, 64, kPayload, 60000);
  EXPECT_FALSE(r.replied);
}

TEST(IcmpEcho, BadArgumentsEndWithoutAnAnswer) {
  std::string why;
  std::unique_ptr<IcmpEcho> icmp = OpenSystemIcmpEcho(&why);
  if (icmp == nullptr) GTEST_SKIP() << why;
  // TTL 0 and 256 fall outside 1..255, and -1 is a negative time-out; each such probe must end
  // without an answer.
  EXPECT_FALSE(icmp->Echo(kLoopback, 0, kPayload, 100).replied);
  EXPECT_FALSE(icmp->Echo(kLoopback, 256, kPayload, 100).replied);
  EXPECT_FALSE(icmp->Echo(kLoopback, 64, kPayload, -1).replied);
}

// Time exceeded in transit (11, code 0) is a TTL expiry. Its reassembly code (11, 1), unreachables
// (3) and parameter problem (12) are other answers. Source quench (4) and redirects (5) are advice
// that leaves the probe waiting.
TEST(IcmpEcho, WhatAnAnswerMeansForItsProbe) {
  struct Case {
    uint8_t type, code;
    int status;
  } cases[] = {
      {0, 0, kIcmpStatusEchoReply}, {11, 0, kIcmpStatusTtlExpired},
      {11, 1, kIcmpStatusOther},    {3, 0, kIcmpStatusOther},
      {3, 1, kIcmpStatusOther},     {3, 3, kIcmpStatusOther},
      {3, 13, kIcmpStatusOther},    {12, 0, kIcmpStatusOther},
      {4, 0, kIcmpAdvice},          {5, 0, kIcmpAdvice},
      {5, 1, kIcmpAdvice},          {5, 3, kIcmpAdvice},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IcmpAnswerStatus(c.type, c.code), c.status)
        << "type " << int{c.type} << " code " << int{c.code};
  }
}

TEST(IcmpEcho, OpenerSeam) {
  int opened = 0;
  {
    // The fake opener counts its calls and refuses with a fixed reason, so the test can see that
    // OpenIcmpEcho goes through the installed opener and passes its error text back.
    ScopedIcmpEchoOpener fake([&](std::string* error) -> std::unique_ptr<IcmpEcho> {
      ++opened;
      *error = "refused by the test";
      return nullptr;
    });
    std::string why;
    EXPECT_EQ(OpenIcmpEcho(&why), nullptr);
    EXPECT_EQ(why, "refused by the test");
  }
  // The opener ran exactly once, for the single OpenIcmpEcho call.
  EXPECT_EQ(opened, 1);
  EXPECT_STREQ(IcmpSocketKindName(IcmpSocketKind::kPing), "ping");
}

}  // namespace
}  // namespace zorvi::platform
