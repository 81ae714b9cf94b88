/*
 * Exercises ConnectionRecords against a fake clock: where the 180-second expiry boundary falls,
 * how lookups keep a record alive, that negative ids leave nothing behind, and that a connection's
 * version outlives its record but not its Remove.
 */
#include "agent/connection_records.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace zorvi::agent {
namespace {

TEST(ConnectionRecordsTest, SilenceOfMoreThan180SecondsDropsTheRecord) {
  testing::ScopedFakeClock clock;
  ConnectionRecords records;
  ConnectionRecord r = records.Get(7);
  EXPECT_EQ(r.server, "");
  EXPECT_EQ(r.socket_id, 7);
  ASSERT_TRUE(records.SetServer(7, "srv:8080"));
  ASSERT_TRUE(records.SetProxyFlag(7, 1));

  // Exactly the expiry period, so the record must survive; the silence has to be strictly greater
  // than 180 seconds to drop it.
  clock->AdvanceSeconds(180);
  records.Get(8);  // any lookup prunes
  ASSERT_TRUE(records.Find(7).has_value()) << "exactly 180 s is not more than 180 s";
  EXPECT_EQ(records.Find(7)->server, "srv:8080");

  // The two Find calls above refreshed record 7, so this silence counts from then, and 181 seconds
  // passes the boundary by one second.
  clock->AdvanceSeconds(181);
  records.Get(8);
  EXPECT_FALSE(records.Find(7).has_value());
  ConnectionRecord fresh = records.Get(7);
  EXPECT_EQ(fresh.server, "") << "its next message makes a fresh record";
  EXPECT_EQ(fresh.proxy_flag, 0);
}

TEST(ConnectionRecordsTest, ActivityIsRefreshedByLookups) {
  testing::ScopedFakeClock clock;
  ConnectionRecords records;
  records.Get(1);
  // Five gaps of 100 seconds add up to 500 seconds, well past the expiry, but each Find resets the
  // silence before it reaches 180.
  for (int i = 0; i < 5; ++i) {
    clock->AdvanceSeconds(100);
    ASSERT_TRUE(records.Find(1).has_value()) << i;
  }
  EXPECT_EQ(records.size(), 1u);
}

TEST(ConnectionRecordsTest, NegativeIdsAreNeverKept) {
  testing::ScopedFakeClock clock;
  ConnectionRecords records;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(records.Get(-1).socket_id, -1);
  EXPECT_EQ(records.size(), 0u);
  EXPECT_FALSE(records.Find(-1).has_value());
  EXPECT_FALSE(records.SetServer(-1, "x"));
}

TEST(ConnectionRecordsTest, AVersionExchangeLastsAsLongAsItsConnection) {
  testing::ScopedFakeClock clock;
  ConnectionRecords records;
  records.Get(7);
  records.SetVersion(7, PageVersion{546, 540, 560, true});
  EXPECT_EQ(records.Version(8).number, 0) << "another connection sees none of it";
  EXPECT_FALSE(records.Version(8).may_proceed);

  // Only the record expires; the version map keeps no activity time, so silence never removes an
  // entry from it.
  clock->AdvanceSeconds(181);
  records.Get(8);
  ASSERT_FALSE(records.Find(7).has_value()) << "silence dropped the record";
  const PageVersion kept = records.Version(7);
  EXPECT_EQ(kept.number, 546);
  EXPECT_EQ(kept.lowest, 540);
  EXPECT_EQ(kept.highest, 560);
  EXPECT_TRUE(kept.may_proceed);

  EXPECT_FALSE(records.Remove(7)) << "it had no record any more";
  EXPECT_EQ(records.Version(7).number, 0) << "but the closed connection took its version along";
  records.SetVersion(-1, PageVersion{546, 0, 0, true});
  EXPECT_EQ(records.Version(-1).number, 0);
}

}  // namespace
}  // namespace zorvi::agent
