// The firewall API without a server: handles, ranges, gates and the failed start.
#include "engine/firewall/firewall_engine.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/engine_log.h"
#include "engine/firewall/firewall_context.h"
#include "engine/owned_handle.h"

namespace zorvi::engine {
namespace {

using OwnedFirewallTest = OwnedHandle<TestHandle, DestroyFirewallTest>;

// Every API call is tried with a null handle and with a non-null pointer that no create call
// returned; each must answer kErrInvalidHandle.
TEST(FirewallApiTest, BadHandlesAnswerInvalidHandle) {
  int32_t v = 5;
  std::vector<int8_t> states;
  int other = 0;
  // The second handle points at a plain int, so the API must recognise handles it made, not merely
  // reject null.
  for (TestHandle h : {static_cast<TestHandle>(nullptr), static_cast<TestHandle>(&other)}) {
    EXPECT_EQ(AddFirewallPorts(h, 0, 1, 2, 1), kErrInvalidHandle);
    EXPECT_EQ(SetFirewallSid(h, "x"), kErrInvalidHandle);
    EXPECT_EQ(StartFirewallTest(h, 0), kErrInvalidHandle);
    EXPECT_EQ(GetFirewallTestStatus(h, &v), kErrInvalidHandle);
    // v was 5, so this shows the status getter clears its output even when it refuses the handle.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(GetFirewallOpenCount(h, &v), kErrInvalidHandle);
    EXPECT_EQ(GetFirewallReportId(h, 0, &v), kErrInvalidHandle);
    EXPECT_EQ(IsFirewallPortOpen(h, 80, 0, &v), kErrInvalidHandle);
    EXPECT_EQ(GetFirewallPortStates(h, 0, &states), kErrInvalidHandle);
    EXPECT_EQ(TerminateFirewallTest(h), kErrInvalidHandle);
    EXPECT_EQ(DestroyFirewallTest(h), kErrInvalidHandle);
  }
}

// One row: the values passed to AddFirewallPortsEx, then the fields expected on the stored range.
struct RangeCase {
  const char* name;
  int32_t first, last, attempts, timeout, check;
  int32_t want_first, want_last, want_attempts, want_timeout, want_check;
};

// Traced: 100..90 is stored as 90..100; a time-out of 0 or -5 becomes 2000; a last port of 0
// becomes the first port; a check of 7 is stored as 1; attempts of -3 become 0.
TEST(FirewallApiTest, RangesAreSwappedAndDefaulted) {
  const RangeCase cases[] = {
      {"as_given", 80, 90, 3, 500, 1, 80, 90, 3, 500, 1},
      {"swapped", 100, 90, 1, 0, 0, 90, 100, 1, 2000, 0},
      {"last_zero_means_first", 80, 0, 2, -5, 7, 80, 80, 2, 2000, 1},
      {"negative_attempts_probe_nothing", 5, 6, -3, 0, 0, 5, 6, 0, 2000, 0},
  };
  for (const RangeCase& c : cases) {
    // A fresh context per case, so the one range added is at index 0.
    OwnedFirewallTest test;
    ASSERT_EQ(CreateFirewallTest(test.Receive(), "127.0.0.1:1", nullptr, 0), kErrNone);
    ASSERT_EQ(AddFirewallPortsEx(test.get(), 1, c.first, c.last, c.attempts, c.timeout, c.check),
              kErrNone);
    const auto* t = static_cast<FirewallContext*>(test.get());
    ASSERT_EQ(t->ranges.size(), 1u);
    const FirewallRange& r = *t->ranges[0];
    EXPECT_EQ(r.first_port, c.want_first) << c.name;
    EXPECT_EQ(r.last_port, c.want_last) << c.name;
    EXPECT_EQ(r.attempts, c.want_attempts) << c.name;
    EXPECT_EQ(r.timeout_ms, c.want_timeout) << c.name;
    EXPECT_EQ(r.timeout_check, c.want_check) << c.name;
    // Protocol 1 is stored as kFirewallUdp.
    EXPECT_EQ(r.protocol, kFirewallUdp) << c.name;
  }
}

// Attempts a port up to what a port's report carries; a range asking for more is refused and
// not added (before, one too large to hold was skipped when its turn came, without a word).
TEST(FirewallApiTest, AttemptsAboveTheCapAreRefused) {
  const struct {
    int32_t first, last, attempts;
    int want;
  } cases[] = {
      {80, 80, kFirewallMaxAttempts - 1, kErrNone},
      {80, 80, kFirewallMaxAttempts, kErrNone},
      {80, 80, kFirewallMaxAttempts + 1, kErrInvalidParameter},
      {1, 65535, kFirewallMaxAttempts, kErrNone},
      {1, 65535, 257, kErrNone},  // beyond 2^24 results: once skipped for its size
      {80, 80, INT32_MAX, kErrInvalidParameter},
  };
  // The same range is added through both entry points, so they must accept or refuse alike.
  for (const auto& c : cases) {
    OwnedFirewallTest test;
    ASSERT_EQ(CreateFirewallTest(test.Receive(), "127.0.0.1:1", nullptr, 0), kErrNone);
    EXPECT_EQ(AddFirewallPorts(test.get(), 0, c.first, c.last, c.attempts), c.want) << c.attempts;
    EXPECT_EQ(AddFirewallPortsEx(test.get(), 1, c.first, c.last, c.attempts, 500, 1), c.want)
        << c.attempts;
    const auto* t = static_cast<FirewallContext*>(test.get());
    // A refused range is not stored: 0 ranges on refusal, 2 otherwise.
    EXPECT_EQ(t->ranges.size(), c.want == kErrNone ? 2u : 0u) << c.attempts;
    for (const auto& r : t->ranges) {
      // Widened to int64_t so a full port range times many attempts is compared without int32
      // overflow.
      EXPECT_LE(int64_t{r->probe_count()} * r->attempts, kFirewallMaxResults) << c.attempts;
    }
  }
}

TEST(FirewallApiTest, PortsOutsideTheValidRangeAreNeverProbed) {
  FirewallRange r;
  r.first_port = 65530;
  r.last_port = 70000;  // 70000 must not become 4464
  EXPECT_EQ(r.probe_first(), 65530);
  EXPECT_EQ(r.probe_last(), 65535);
  // 65530..65535 gives 6 ports.
  EXPECT_EQ(r.probe_count(), 6);
  r.first_port = -5;
  // Both ends lie below 1, so not one port is probed.
  r.last_port = 0;
  EXPECT_EQ(r.probe_count(), 0);
}

TEST(FirewallApiTest, GettersBeforeStartAndReportIdIndex) {
  OwnedFirewallTest test;
  ASSERT_EQ(CreateFirewallTest(test.Receive(), "127.0.0.1:1", "127.0.0.1:1", -1), kErrNone);
  // Two ranges make report indexes 0 and 1 valid; 2 and -1 are out of range.
  AddFirewallPorts(test.get(), 0, 80, 81, 1);
  AddFirewallPorts(test.get(), 1, 90, 90, 1);
  int32_t v = -9;
  EXPECT_EQ(GetFirewallTestStatus(test.get(), &v), kErrNone);
  // Before StartFirewallTest the status is kStatusInitialising and the open count 0.
  EXPECT_EQ(v, kStatusInitialising);
  EXPECT_EQ(GetFirewallOpenCount(test.get(), &v), kErrNone);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(GetFirewallReportId(test.get(), 1, &v), kErrNone);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(GetFirewallReportId(test.get(), 2, &v), kErrInvalidParameter);
  EXPECT_EQ(GetFirewallReportId(test.get(), -1, &v), kErrInvalidParameter);
  // Before results exist, a port query answers kErrBusy instead of a state.
  EXPECT_EQ(IsFirewallPortOpen(test.get(), 80, 0, &v), kErrBusy);
  EXPECT_EQ(SetFirewallTestId(test.get(), 77), kErrNone);
  EXPECT_EQ(GetFirewallTestId(test.get(), &v), kErrNone);
  EXPECT_EQ(v, 77);
}

TEST(FirewallApiTest, UnresolvableServerFailsWithServerUnreachable) {
  LogInit(1 << 16);
  OwnedFirewallTest test;
  // A server name of "-" cannot be resolved, so the start must fail.
  ASSERT_EQ(CreateFirewallTest(test.Receive(), "-", nullptr, 0), kErrNone);
  AddFirewallPorts(test.get(), 0, 80, 80, 1);
  // The start call itself returns kErrNone; the failure shows in the status and in
  // GetLastTestError.
  ASSERT_EQ(StartFirewallTest(test.get(), 1), kErrNone);
  int32_t v = 0;
  GetFirewallTestStatus(test.get(), &v);
  EXPECT_EQ(v, kStatusFailed);
  EXPECT_EQ(GetLastTestError(), kErrServerUnreachable);
  // After the failed start, the count and port getters answer with the start's error.
  EXPECT_EQ(GetFirewallOpenCount(test.get(), &v), kErrServerUnreachable);
  EXPECT_EQ(GetFirewallBlockedCount(test.get(), &v), kErrServerUnreachable);
  EXPECT_EQ(IsFirewallPortOpen(test.get(), 80, 0, &v), kErrServerUnreachable);
}

// Port states over every range of a protocol, as IsFirewallPortOpen answers them one by one.
TEST(FirewallApiTest, PortStatesMatchThePortByPortAnswer) {
  OwnedFirewallTest test;
  ASSERT_EQ(CreateFirewallTest(test.Receive(), "127.0.0.1:1", nullptr, 0), kErrNone);
  AddFirewallPorts(test.get(), 0, 10, 12, 1);
  AddFirewallPorts(test.get(), 0, 11, 13, 1);  // overlaps
  AddFirewallPorts(test.get(), 1, 10, 10, 1);
  auto* t = static_cast<FirewallContext*>(test.get());
  // Every range is marked as holding results and filled with -1, one slot per port since attempts
  // is 1, with no probing.
  for (auto& r : t->ranges) {
    r->allocated = true;
    r->results.assign(static_cast<size_t>(r->probe_count()), -1);
  }
  t->ranges[0]->results = {5, -1, -1};  // 10 open, 11 and 12 not
  t->ranges[1]->results = {-1, 3, -1};  // 12 open here, 11 and 13 not
  t->ranges[2]->results = {-1};         // UDP 10 blocked
  // A complete status lets the queries answer instead of returning kErrBusy.
  t->status = kStatusComplete;
  std::vector<int8_t> tcp, udp;
  ASSERT_EQ(GetFirewallPortStates(test.get(), 0, &tcp), kErrNone);
  ASSERT_EQ(GetFirewallPortStates(test.get(), 1, &udp), kErrNone);
  // The state vector covers every port from 0 to 65535, indexed by port number.
  ASSERT_EQ(tcp.size(), 65536u);
  // Ports in no range (0, 9, 14, 65535) must agree with the single-port answer too.
  for (int32_t port : {0, 9, 10, 11, 12, 13, 14, 65535}) {
    for (int protocol : {0, 1}) {
      // one starts at 9, so the comparison fails unless the call writes it.
      int32_t one = 9;
      ASSERT_EQ(IsFirewallPortOpen(test.get(), port, protocol, &one), kErrNone);
      EXPECT_EQ((protocol == 0 ? tcp : udp)[static_cast<size_t>(port)], one)
          << port << "/" << protocol;
    }
  }
  EXPECT_EQ(tcp[10], 1);
  EXPECT_EQ(tcp[11], 0);
  // Port 12 got no answer in the first range but one in the overlapping second, so an answer in
  // any range makes it open.
  EXPECT_EQ(tcp[12], 1);
  EXPECT_EQ(tcp[13], 0);
  EXPECT_EQ(udp[10], 0);
  // UDP 11 lies in no UDP range, so it reads -1, not tested.
  EXPECT_EQ(udp[11], -1);
  t->status = kStatusTerminated;
  int32_t v = 0;
  // After termination, port queries answer kErrNoData.
  EXPECT_EQ(IsFirewallPortOpen(test.get(), 10, 0, &v), kErrNoData);
  t->status = kStatusComplete;
}

}  // namespace
}  // namespace zorvi::engine
