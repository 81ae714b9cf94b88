// The download port's proofs that a source receives: cookies and addresses lately seen over TCP.
#include "testserver/voip/voip_cookie.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace zorvi::testserver::voip {
namespace {

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A cookie counts for the address, port and session it was issued to, in its own period and
// the next, and under the secret that issued it.
TEST(CookieJarTest, ACookieCountsOnlyWhereAndWhenItWasIssued) {
  CookieJar::Secret secret{};
  secret[0] = 7;
  const CookieJar jar(secret);
  const sockaddr_in from = Address("192.0.2.5", 40000);
  constexpr uint64_t kSession = 0x1122334455667788ull;
  constexpr int64_t kIssued = 10 * kCookiePeriodUs + 5;
  const uint64_t cookie = jar.Issue(from, kSession, kIssued);
  ASSERT_NE(cookie, 0u);
  const struct {
    const char* name;
    sockaddr_in from;
    uint64_t session;
    int64_t now_us;
    bool valid;
  } cases[] = {
      {"at once", from, kSession, kIssued, true},
      {"end of its period", from, kSession, 11 * kCookiePeriodUs - 1, true},
      {"in the next period", from, kSession, 12 * kCookiePeriodUs - 1, true},
      {"two periods on", from, kSession, 12 * kCookiePeriodUs, false},
      {"before it was issued", from, kSession, 10 * kCookiePeriodUs - 1, false},
      {"another port", Address("192.0.2.5", 40001), kSession, kIssued, false},
      {"another address", Address("192.0.2.6", 40000), kSession, kIssued, false},
      {"another session", from, kSession + 1, kIssued, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jar.Valid(c.from, c.session, cookie, c.now_us), c.valid) << c.name;
  }
  EXPECT_FALSE(jar.Valid(from, kSession, 0, kIssued)) << "0 is never a cookie";
  EXPECT_FALSE(CookieJar().Valid(from, kSession, cookie, kIssued)) << "another secret";
}

TEST(ReachableAddressesTest, AddressesLeaveWhenOldOrWhenTheTableIsFull) {
  constexpr int64_t kKeep = 1000;
  ReachableAddresses table(3, kKeep);
  table.Note(1, 0);
  table.Note(2, 10);
  table.Note(1, 20);  // noted again: the newest now
  EXPECT_TRUE(table.Recent(1, 20));
  EXPECT_TRUE(table.Recent(2, 20));
  EXPECT_FALSE(table.Recent(3, 20));
  table.Note(3, 30);
  table.Note(4, 40);  // full: the oldest address (2) goes, not 1, noted again since
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.Recent(2, 40));
  EXPECT_TRUE(table.Recent(1, 40));
  EXPECT_TRUE(table.Recent(4, 40));
  EXPECT_TRUE(table.Recent(1, 20 + kKeep));
  EXPECT_FALSE(table.Recent(1, 21 + kKeep)) << "kept for its time only";
  EXPECT_TRUE(table.Recent(4, 40 + kKeep));
  EXPECT_EQ(table.size(), 1u);
  // The same address noted over and over holds one entry.
  for (int64_t t = 100; t < 100 + 100; ++t) table.Note(9, 2000 + t);
  EXPECT_EQ(table.size(), 1u) << "4 has expired meanwhile";
  EXPECT_TRUE(table.Recent(9, 2200));
}

}  // namespace
}  // namespace zorvi::testserver::voip
