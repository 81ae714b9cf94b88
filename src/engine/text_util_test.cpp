/*
 * Checks which bytes UrlEncode escapes and how SplitLine pairs line-end characters, through a
 * helper that splits a whole text.
 */
#include "engine/text_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::engine {
namespace {

TEST(UrlEncodeTest, EncodedSet) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" ", "%20"},
      {"&", "%26"},
      {"\xE9", "%E9"},
      {"-_.~", "-_.~"},
      {"az09AZ\"<>\\^`{|}", "az09AZ\"<>\\^`{|}"},
      {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
      {std::string("\0\x1F\x20\x21", 4), "%00%1F%20%21"},
      {"\x7F\x80\xFF", "\x7F%80%FF"},
      {"a=b c&d", "a%3Db%20c%26d"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Starting from "junk" shows that the output is replaced rather than appended to.
    std::string out = "junk";
    EXPECT_EQ(UrlEncode(&out, c.in), c.out.size());
    EXPECT_EQ(out, c.out);
  }
}

// Stops as soon as the text is empty, so a final line end adds no empty line: "a\r" gives just
// "a".
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) lines.emplace_back(SplitLine(&text));
  return lines;
}

TEST(SplitLineTest, LineEndPairs) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Lines("a\r\nb\n\rc"), (V{"a", "b", "c"}));
  EXPECT_EQ(Lines("a\r\rb"), (V{"a", "", "b"}));
  EXPECT_EQ(Lines("a\n\nb"), (V{"a", "", "b"}));
  // "\r\n\r\n" is two pairs, so it yields exactly one empty line between a and b.
  EXPECT_EQ(Lines("a\r\n\r\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(Lines("abc"), (V{"abc"}));
  EXPECT_EQ(Lines("a\r"), (V{"a"}));
  EXPECT_EQ(Lines("\n"), (V{""}));
  std::string_view empty;
  EXPECT_EQ(SplitLine(&empty), "");
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zorvi::engine
