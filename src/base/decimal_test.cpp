/*
 * Checks the decimal readers through tables of texts and expected results. The tables cover
 * default against digits-only rules, the exact 32- and 64-bit limits, unsigned types, inclusive
 * ranges, and the number of characters ReadDecimal takes.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace zorvi {
namespace {

// std::nullopt in a column means the text must be refused under that column's rules.
struct Case {
  const char* text;
  std::optional<int64_t> lenient;  // default rules, int32_t range
  std::optional<int64_t> strict;   // kDigitsOnly, int32_t range
};

TEST(DecimalTest, RulesAndRange) {
  // Every text the default rules accept only because of blanks, a sign or trailing text is refused
  // by kDigitsOnly. "0x10" reads as 0 leniently because the 'x' ends the digits.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"  42", 42, std::nullopt},
      {"\t7", 7, std::nullopt},
      {"+5", 5, std::nullopt},
      {"-5", -5, std::nullopt},
      {"12abc", 12, std::nullopt},
      {"12 ", 12, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"0x10", 0, std::nullopt},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", std::nullopt, std::nullopt},
      {"-2147483648", -2147483648LL, std::nullopt},
      {"-2147483649", std::nullopt, std::nullopt},
      {"000000000000000000000000000012", 12, 12},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    const std::optional<int32_t> lenient = ParseDecimal<int32_t>(c.text);
    // Presence is compared first, and values only when both are present. A mismatch is reported
    // once, and a std::nullopt is never dereferenced.
    EXPECT_EQ(lenient.has_value(), c.lenient.has_value());
    if (lenient && c.lenient) {
      EXPECT_EQ(*lenient, *c.lenient);
    }
    const std::optional<int32_t> strict = ParseDecimal<int32_t>(c.text, kDigitsOnly);
    EXPECT_EQ(strict.has_value(), c.strict.has_value());
    if (strict && c.strict) {
      EXPECT_EQ(*strict, *c.strict);
    }
  }
}

TEST(DecimalTest, SixtyFourBitLimitsAreExactAndNothingWraps) {
  // The minimum is reachable because ReadDecimal accumulates towards the negative side.
  // "18446744073709551626" is 2^64 + 10, which a wrapping reader would turn into 10.
  EXPECT_EQ(ParseDecimal<int64_t>("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseDecimal<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(ParseDecimal<int64_t>("9223372036854775808"));
  EXPECT_FALSE(ParseDecimal<int64_t>("-9223372036854775809"));
  EXPECT_FALSE(ParseDecimal<int64_t>("18446744073709551626"));  // 2^64 + 10 must not read as 10
  // Unsigned 16- and 32-bit ranges fit in int64_t, so ParseDecimal takes them directly. "-1" reads
  // but lies below 0.
  EXPECT_EQ(ParseDecimal<uint16_t>("65535"), 65535);
  EXPECT_FALSE(ParseDecimal<uint16_t>("65536"));
  EXPECT_FALSE(ParseDecimal<uint16_t>("-1"));
  EXPECT_EQ(ParseDecimal<uint32_t>("4294967295"), 4294967295U);
}

// "12>!!01" gives 12 because trailing text is ignored. " + 1" fails because the blank between the
// sign and the digit is not skipped.
TEST(DecimalTest, PageNumbers) {
  struct PageCase {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {
      {"42", 42},
      {"  -7", -7},
      {"+3", 3},
      {"10abc", 10},
      {"12>!!01", 12},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {" + 1", std::nullopt},
  };
  for (const PageCase& c : cases) {
    EXPECT_EQ(ParseDecimal<int32_t>(c.text), c.want) << '"' << c.text << '"';
  }
}

// The length counts blanks and sign. "  42abc" is 2 blanks plus 2 digits, so 4; "\t-17" is 1 + 1 +
// 2 = 4.
TEST(DecimalTest, LengthOfTheNumberRead) {
  struct LengthCase {
    const char* text;
    bool ok;
    int32_t value;
    size_t consumed;
  } cases[] = {
      {"0", true, 0, 1},
      {"  42abc", true, 42, 4},
      {"\t-17", true, -17, 4},
      {"+8", true, 8, 2},
      {"2147483647", true, 2147483647, 10},
      {"-2147483648", true, INT32_MIN, 11},
      {"2147483648", false, 0, 0},
      {"99999999999999999999", false, 0, 0},
      {"", false, 0, 0},
      {"   ", false, 0, 0},
      {"-", false, 0, 0},
      {"x1", false, 0, 0},
  };
  for (const LengthCase& c : cases) {
    const std::optional<DecimalPrefix> read = ReadDecimal(c.text, INT32_MIN, INT32_MAX);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    // On failure the expected value and length are placeholders and are not compared.
    if (c.ok && read) {
      EXPECT_EQ(read->value, c.value) << c.text;
      EXPECT_EQ(read->length, c.consumed) << c.text;
    }
  }
}

TEST(DecimalTest, RangeAndPrefixLength) {
  // Both bounds are inclusive: 600 passes, while 601 and 0 fail. " -12,34" stops at the comma
  // after blank, sign and two digits, so its length is 4. Under kDigitsOnly, "12,34" fails because
  // the comma remains.
  EXPECT_EQ(ParseDecimalIn<int>("600", 1, 600), 600);
  EXPECT_FALSE(ParseDecimalIn<int>("601", 1, 600));
  EXPECT_FALSE(ParseDecimalIn<int>("0", 1, 600));
  const std::optional<DecimalPrefix> read = ReadDecimal(" -12,34", -100, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, -12);
  EXPECT_EQ(read->length, 4u);
  EXPECT_FALSE(ReadDecimal("12,34", 0, 100, kDigitsOnly));
}

}  // namespace
}  // namespace zorvi
