#include "agent/wrappers/param_number.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace zorvi::agent::wrappers {
namespace {

TEST(ReadNumberTest, KeyDefaultAndBounds) {
  struct Case {
    const char* message;
    const char* default_text;
    int32_t lowest;
    int32_t highest;
    bool ok;
    int32_t value;  // what *out holds afterwards (it starts at -99)
  } cases[] = {
      {"testtype=x&n=12", "5", 0, 100, true, 12},
      {"testtype=x", "5", 0, 100, true, 5},  // missing: the default
      {"n=&m=1", "7", 0, 100, true, 7},      // empty: the default
      {"n= +42abc", "5", 0, 100, true, 42},  // blanks, a sign, trailing text
      {"n=100", "5", 0, 100, true, 100},     // both bounds belong to the range
      {"n=0", "5", 0, 100, true, 0},
      {"n=101", "5", 0, 100, false, -99},                        // above: refused, *out untouched
      {"n=-1", "5", 0, 100, false, -99},                         // below
      {"n=x", "5", 0, 100, false, -99},                          // no digits
      {"n=99999999999", "5", INT32_MIN, INT32_MAX, false, -99},  // beyond 32 bits: no wrap
      {"testtype=x", "junk", 0, 100, false, -99},                // a bad default is refused too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    int32_t out = -99;
    std::string bad_key;
    EXPECT_EQ(ReadNumber(c.message, "n", c.default_text, c.lowest, c.highest, &out, &bad_key),
              c.ok);
    EXPECT_EQ(out, c.value);
    EXPECT_EQ(bad_key, c.ok ? "" : "n");
  }
}

}  // namespace
}  // namespace zorvi::agent::wrappers
