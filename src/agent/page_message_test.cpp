/*
 * Checks the page message helpers against literal messages. It covers header offsets and field
 * cutting, the rejection of malformed headers with a reason, reading a connection's text from its
 * first "!!", the routed prefix, and the edge cases of GetParam, PadNumber and DecimalOr.
 */
#include "agent/page_message.h"

#include <gtest/gtest.h>

namespace zorvi::agent {
namespace {

TEST(PageHeaderTest, FieldsFromTheOffsets) {
  // Start1 020 and Start2 025: field 1 is the five characters at 20-24, field 2 the rest.
  auto h = ParsePageHeader("!!0101000249090200250540006000");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->code, 249);
  EXPECT_EQ(h->type, "09");
  EXPECT_EQ(h->start1, 20);
  EXPECT_EQ(h->start2, 25);
  EXPECT_EQ(h->field1, "05400");
  EXPECT_EQ(h->field2, "06000");

  // Start2 000: no second field, field 1 runs to the end.
  h = ParsePageHeader("!!010100000012020000testtype=speed&dur=10");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, "12");
  EXPECT_EQ(h->field1, "testtype=speed&dur=10");
  EXPECT_EQ(h->field2, "");

  // A header alone.
  h = ParsePageHeader("!!010100000099000000");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, "99");
  // Start1 000 lies inside the header, so field 1 is the whole message, header included.
  EXPECT_EQ(h->field1, "!!010100000099000000");
}

TEST(PageHeaderTest, MalformedHeadersAreRejected) {
  // Each text breaks a different rule of ParsePageHeader.
  const char* bad[] = {
      "",
      "!!",
      "!!01010000001202000",         // 19 characters
      "!!0101000x0012020000abc",     // code digit
      "!!010100000012x20000abc",     // start1 digit
      "!!01010000001202000yabc",     // start2 digit
      "!!010100000012999000abc",     // start1 beyond the text
      "!!010100000012020999abc",     // start2 beyond the text
      "!!010100000012022021abcdef",  // start2 before start1
      "!!0101000000120-1000abc",     // sign in a digit position
  };
  for (const char* text : bad) {
    std::string why;
    EXPECT_FALSE(ParsePageHeader(text, &why).has_value()) << text;
    // Every rejection must also fill in why.
    EXPECT_FALSE(why.empty()) << text;
  }
}

// The last case has a marker but start2 999 lies beyond the text, so dropping the front text does
// not rescue a bad header.
TEST(PageMessageTest, ReadOnceWithItsConnection) {
  struct Case {
    std::string text;
    bool ok;
    std::string message;  // from "!!" on
  } cases[] = {
      {"!!010100000099000000", true, "!!010100000099000000"},
      {"junk in front!!010100000012020000testtype=route", true,
       "!!010100000012020000testtype=route"},
      {"no marker", false, ""},
      {"!!0101", false, ""},
      {"x!!010100000012020999testtype=route", false, ""},
  };
  // A successful read must carry the connection id, keep the text from "!!" on, and hold the same
  // header as parsing that text directly.
  for (const Case& c : cases) {
    std::string why;
    const std::optional<PageMessage> m = ReadPageMessage(42, c.text, &why);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(m->connection_id, 42);
    EXPECT_EQ(m->text, c.message);
    const std::optional<PageHeader> h = ParsePageHeader(c.message);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(m->header.type, h->type);
    EXPECT_EQ(m->header.field1, h->field1);
  }
}

TEST(PageMessageTest, RoutedTextGolden) {
  EXPECT_EQ(RoutedText(7, "%%0101000999010200005.46"), "Skt=7>%%0101000999010200005.46");
  // An empty message still gets the full prefix.
  EXPECT_EQ(RoutedText(12345, ""), "Skt=12345>");
}

TEST(GetParamTest, Cases) {
  struct Case {
    const char* text;
    const char* key;
    const char* def;
    const char* want;
  } cases[] = {
      {"testtype=speed&dur=10", "testtype", "", "speed"},
      {"testtype=speed&dur=10", "dur", "", "10"},
      {"testtype=speed&dur=10", "x", "5", "5"},
      {"a=&b=2", "a", "7", "7"},
      {"list=1,2", "list", "", "1"},
      {"repid=9&id=3", "id", "-", "9"},  // plain substring search: found inside "repid="
      {"Skt=12>!!0101", "Skt", "-1", "12>!!0101"},
      {"a=1", "A", "d", "d"},  // case-sensitive
      {"a=", "a", "d", "d"},
      {"a= 5", "a", "d", " 5"},  // values are not trimmed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetParam(c.text, c.key, c.def), c.want) << c.text << " / " << c.key;
  }
}

TEST(PadNumberTest, Cases) {
  EXPECT_EQ(PadNumber(5, 3), "005");
  EXPECT_EQ(PadNumber(100, 3), "100");
  EXPECT_EQ(PadNumber(1234, 3), "1234");
  // The sign counts toward the width: "-5" is two characters, so one zero goes in front of it.
  EXPECT_EQ(PadNumber(-5, 3), "0-5");
  // Width 0 never pads.
  EXPECT_EQ(PadNumber(0, 0), "0");
}

TEST(DecimalOrTest, FallbackForTextsThatAreNoNumbers) {
  EXPECT_EQ(DecimalOr("x", -1), -1);
  // Text after the digits is ignored.
  EXPECT_EQ(DecimalOr("12>", -1), 12);
}

}  // namespace
}  // namespace zorvi::agent
