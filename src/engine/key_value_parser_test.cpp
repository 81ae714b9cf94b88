#include "engine/key_value_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::engine {
namespace {

// Records every handler call as "key:value".
struct Recorder {
  std::vector<std::string> calls;
  KeyValueParser Parser(std::vector<std::string> keys) {
    std::vector<KeyHandler> table;
    for (const std::string& k : keys) {
      table.push_back(
          {k, [this, k](std::string_view v) { calls.push_back(k + ":" + std::string(v)); }});
    }
    return KeyValueParser(std::move(table));
  }
};

using V = std::vector<std::string>;

V ParseWhole(const std::string& text, const V& keys, int* result = nullptr) {
  Recorder r;
  KeyValueParser p = r.Parser(keys);
  int res = p.Feed(text);
  if (result) *result = res;
  return r.calls;
}

TEST(KeyValueParserTest, Cases) {
  const V keys = {"a", "list", "key", "b", "x"};
  struct Case {
    std::string text;
    V want;
    int result;
  } cases[] = {
      {"a=1&b=2&", {"a:1", "b:2"}, 0},
      {"a=1&b=2", {"a:1"}, 0},  // the last pair waits for its '&'
      {"list=1,2,3&", {"list:1", "list:2", "list:3"}, 0},
      {"list=1,,3&", {"list:1", "list:3"}, 0},  // empty values are not delivered
      {"KEY=up&Key=mixed&", {"key:up", "key:mixed"}, 0},
      {"unknown=1&a=2&", {"a:2"}, 0},
      {"a=&b=2&", {"b:2"}, 0},
      {"a=1=2&", {"a:2"}, 0},  // a second '=' drops what the value held
      {"=a=1&", {"a:1"}, 0},   // '=' with nothing before it is ignored
      {"a=1&eof=&b=2&", {"a:1"}, 1},
      {"eof=", {}, 1},
      {"EOF=&x=1&", {"x:1"}, 0},  // "eof" is matched case-sensitively
      {"xeof=1&b=2&", {"b:2"}, 0},
      {"&&&a=1&&", {"a:1"}, 0},
      {"a,5&", {"a:5"}, 0},  // a comma starts a value for the key
  };
  for (const Case& c : cases) {
    int res = -1;
    EXPECT_EQ(ParseWhole(c.text, keys, &res), c.want) << c.text;
    EXPECT_EQ(res, c.result) << c.text;
  }
}

TEST(KeyValueParserTest, LengthLimits) {
  const std::string key29(29, 'k');
  const std::string key30(30, 'k');
  const std::string val59(59, 'v');
  const std::string val60(60, 'v');
  const V keys = {key29, key30, "a", "b"};
  EXPECT_EQ(ParseWhole(key29 + "=1&", keys), V{key29 + ":1"});
  EXPECT_EQ(ParseWhole(key30 + "=1&b=2&", keys), V{"b:2"});
  EXPECT_EQ(ParseWhole("a=" + val59 + "&", keys), V{"a:" + val59});
  EXPECT_EQ(ParseWhole("a=" + val60 + "&b=2&", keys), V{"b:2"});
  // A very long value cannot spill into a handler call.
  EXPECT_EQ(ParseWhole("a=" + std::string(5000, 'z') + "&b=3&", keys), V{"b:3"});
}

// Any split of the text into pieces gives the same calls as the whole.
TEST(KeyValueParserTest, PiecesSplitAtEveryPosition) {
  const V keys = {"rtt", "mss", "list", "x"};
  const std::string text = "rtt=12&mss=1448&list=4,5,6&junk=9&x=a=b&eof=&rtt=99&";
  const V want = ParseWhole(text, keys);
  ASSERT_EQ(want, (V{"rtt:12", "mss:1448", "list:4", "list:5", "list:6", "x:b"}));
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Recorder r;
    KeyValueParser p = r.Parser(keys);
    int first = p.Feed(text.substr(0, cut));
    int second = p.Feed(text.substr(cut));
    EXPECT_EQ(r.calls, want) << "cut at " << cut;
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, cut >= text.find("eof=") + 4 ? 1 : 0) << cut;
  }
  Recorder r;
  KeyValueParser p = r.Parser(keys);
  for (char c : text) p.Feed(&c, 1);
  EXPECT_EQ(r.calls, want);
  EXPECT_TRUE(p.finished());
  p.Reset();
  EXPECT_FALSE(p.finished());
  EXPECT_EQ(p.Feed("x=again&"), 0);
  EXPECT_EQ(r.calls.back(), "x:again");
}

}  // namespace
}  // namespace zorvi::engine
