/*
 * Checks CookieJar against a fake millisecond clock. The cases cover exact, case-sensitive host
 * matching and replacement, and the expiry of entries left unused for kCookieLifetimeMs across the
 * 32-bit wrap. They also cover the boundary one millisecond short of that, and that an empty value
 * is never returned.
 */
#include "engine/net/cookie_jar.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace zorvi::engine {
namespace {

TEST(CookieJarTest, StoresReplacesAndComparesHostsExactly) {
  zorvi::testing::ScopedFakeClock clock;
  CookieJar jar;
  EXPECT_FALSE(jar.Lookup("a.test"));
  jar.Store("a.test", "1");
  jar.Store("b.test", "2");
  // This replaces a.test's value in place, so the jar still holds two entries.
  jar.Store("a.test", "3");
  EXPECT_EQ(jar.size(), 2u);
  EXPECT_EQ(jar.Lookup("a.test").value_or(""), "3");
  EXPECT_EQ(jar.Lookup("b.test").value_or(""), "2");
  EXPECT_FALSE(jar.Lookup("A.test")) << "host names compare case-sensitively";
}

TEST(CookieJarTest, EntriesUnusedForADayGoOnTheNextStore) {
  // Start just below the 32-bit wrap, so that the day crosses it.
  zorvi::testing::ScopedFakeClock clock(0xFFFFFFFFu - 1000);
  CookieJar jar;
  jar.Store("old.test", "1");
  jar.Store("used.test", "2");
  // Both entries were stored at 0xFFFFFFFF - 1000. After this step the clock has wrapped, and the
  // lookup moves used.test's time to the new clock value.
  clock->Advance(kCookieLifetimeMs - 10);
  ASSERT_TRUE(jar.Lookup("used.test"));  // refreshes its time
  clock->Advance(10);
  // old.test is now exactly kCookieLifetimeMs old, which meets the >= test, so it expires.
  // used.test is only 10 ms old.
  jar.Store("new.test", "3");
  EXPECT_FALSE(jar.Lookup("old.test"));
  EXPECT_TRUE(jar.Lookup("used.test"));
  EXPECT_EQ(jar.size(), 2u);
}

TEST(CookieJarTest, OneMillisecondShortOfADayStays) {
  zorvi::testing::ScopedFakeClock clock;
  CookieJar jar;
  jar.Store("a.test", "1");
  clock->Advance(kCookieLifetimeMs - 1);
  // a.test's age here is kCookieLifetimeMs - 1, below the limit, so it survives the expiry pass.
  jar.Store("b.test", "2");
  EXPECT_TRUE(jar.Lookup("a.test"));
}

TEST(CookieJarTest, EmptyValueIsNotSent) {
  CookieJar jar;
  jar.Store("a.test", "");
  EXPECT_FALSE(jar.Lookup("a.test"));
}

}  // namespace
}  // namespace zorvi::engine
