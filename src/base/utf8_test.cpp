#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi {
namespace {

TEST(Utf8Test, WellFormedTextIsKeptAndMalformedIsRefused) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"caf\xC3\xA9", true},                   // é
      {"\xE2\x82\xAC", true},                  // €
      {"\xF0\x9F\x98\x80", true},              // U+1F600
      {"\xF4\x8F\xBF\xBF", true},              // U+10FFFF, the last one
      {"caf\xE9", false},                      // Latin-1 é
      {"\xC0\xAF", false},                     // overlong '/'
      {"\xE0\x80\xAF", false},                 // overlong, three bytes
      {"\xED\xA0\x80", false},                 // a surrogate
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xE2\x82", false},                     // cut short at the end
      {"\x80", false},                         // a continuation byte alone
      {std::string("nul\0inside", 10), true},  // NUL is a character like any other
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

TEST(Utf8Test, InvalidBytesAreReadAsLatin1) {
  EXPECT_EQ(ToValidUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(ToValidUtf8("\xFF\xFE"), "\xC3\xBF\xC3\xBE");
  // A valid sequence next to an invalid byte stays as it is.
  EXPECT_EQ(ToValidUtf8("\xE2\x82\xAC\xA3"), "\xE2\x82\xAC\xC2\xA3");
  // A cut sequence: each of its bytes becomes a character.
  EXPECT_EQ(ToValidUtf8("a\xE2\x82"), "a\xC3\xA2\xC2\x82");
  EXPECT_EQ(ToValidUtf8("unchanged"), "unchanged");
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(one))) << b;
  }
}

}  // namespace
}  // namespace zorvi
