/*
 * Checks the page message format against fixed strings. Each message is a two-character marker, an
 * 18-digit header, then up to two fields located by offsets. From the expected strings, the header
 * holds lead (2 digits), sub (2), flag (3), code (3), type (2), Start1 (3) and Start2 (3). Each
 * start is an absolute offset, or 000 when that field is absent. Building must refuse anything
 * that does not fit, and parsing must read back what building writes; the small query-string and
 * padding helpers get table tests of their edge cases.
 */
#include "page/page_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvi::page {
namespace {

// Trace of the state reply row: header {1, 1, 1, 100, 8} pads to 01 01 001 100 08. Start1 is 020
// because field 1 begins right after the 20 characters of marker and header, and Start2 is 000
// because there is no second field.
TEST(BuildPageMessageTest, GoldenHeaders) {
  struct {
    const char* name;
    PageHeader header;
    std::optional<std::string> field1;
    std::optional<std::string> field2;
    std::string expected;
  } cases[] = {
      // Progress: code 104, type 01, field 1 at 20, field 2 at 23.
      {"progress", {1, 1, 0, 104, 1}, "050", "Sending", "%%010100010401020023050Sending"},
      {"state reply", {1, 1, 1, 100, 8}, "0704", std::nullopt, "%%0101001100080200000704"},
      {"engine status without body",
       {1, 1, 0, 102, 0},
       std::nullopt,
       std::nullopt,
       "%%010100010200000000"},
      {"empty field 1", {1, 1, 0, 107, 1}, "", std::nullopt, "%%010100010701020000"},
      {"report id", {3, 1, 0, 120, 1}, "repid=77", std::nullopt, "%%030100012001020000repid=77"},
      {"version reply", {1, 1, 0, 999, 1}, "5.46", std::nullopt, "%%0101000999010200005.46"},
      {"capacity data", {1, 1, 0, 104, 1}, "tt=cp", "d=1,2", "%%010100010401020025tt=cpd=1,2"},
  };
  // A missing field stays nullopt, so the builder writes 000 for its start, while an empty string
  // still gets start 020, as the empty-field row expects.
  for (const auto& c : cases) {
    std::optional<std::string_view> f1, f2;
    if (c.field1) f1 = *c.field1;
    if (c.field2) f2 = *c.field2;
    EXPECT_EQ(BuildPageMessage(kAgentMarker, c.header, f1, f2), c.expected) << c.name;
  }
}

// The arguments are type, then code, then the fields, with lead, sub and flag left at zero; in the
// third call code 249 fills the code digits and type 9 becomes 09.
TEST(BuildPageMessageTest, PageRequests) {
  EXPECT_EQ(BuildPageRequest(12, 0, "testtype=capacity&dur=10"),
            "!!000000000012020000testtype=capacity&dur=10");
  EXPECT_EQ(BuildPageRequest(14, 0, "250", "42"), "!!00000000001402002325042");
  EXPECT_EQ(BuildPageRequest(9, 249, "500", "546"), "!!000000024909020023500546");
  EXPECT_EQ(BuildPageRequest(8, 0, std::nullopt), "!!000000000008000000");
}

// Each refusal is a value the digits cannot hold: type 100 needs three digits, code 1000 four,
// code -1 a sign, and a second field needs a first before it.
TEST(BuildPageMessageTest, RefusesWhatDoesNotFit) {
  EXPECT_EQ(BuildPageRequest(100, 0, std::nullopt), std::nullopt);
  EXPECT_EQ(BuildPageRequest(1, 1000, std::nullopt), std::nullopt);
  EXPECT_EQ(BuildPageRequest(1, -1, std::nullopt), std::nullopt);
  EXPECT_EQ(BuildPageRequest(1, 1, std::nullopt, "x"), std::nullopt);
  // Field 2 would start at 20 + 980 = 1000.
  EXPECT_EQ(BuildPageRequest(10, 0, std::string(980, 'a'), "b"), std::nullopt);
  // With 979 characters, field 2 starts at 999, the largest offset three digits can hold.
  EXPECT_NE(BuildPageRequest(10, 0, std::string(979, 'a'), "b"), std::nullopt);
  EXPECT_EQ(BuildPageMessage("%", PageHeader{}, std::nullopt), std::nullopt);
}

// Field 1 ends where field 2 starts, and field 2 runs to the end of the text.
TEST(ParsePageMessageTest, FieldsByOffsets) {
  // Start1 020 and Start2 025: field 1 is exactly the five characters at 20-24.
  auto m = ParsePageMessage("%%010100010401020025abcdefghij");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.code, 104);
  EXPECT_EQ(m->header.type, 1);
  EXPECT_EQ(m->start1, 20);
  EXPECT_EQ(m->start2, 25);
  EXPECT_EQ(m->field1, "abcde");
  EXPECT_EQ(m->field2, "fghij");

  // Start2 000: field 1 runs to the end, no second field.
  m = ParsePageMessage("%%010100040001020000Bad server address");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.code, 400);
  EXPECT_EQ(m->field1, "Bad server address");
  EXPECT_EQ(m->field2, "");

  // 000/000: no fields; the header values all come through.
  m = ParsePageMessage("%%030201212300000000");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.lead, 3);
  EXPECT_EQ(m->header.sub, 2);
  EXPECT_EQ(m->header.flag, 12);
  EXPECT_EQ(m->header.code, 123);
  EXPECT_EQ(m->header.type, 0);
  EXPECT_EQ(m->field1, "");
  EXPECT_EQ(m->body, "");
}

// Text before the marker is skipped and field 1 keeps its leading blank; the default marker is the
// agent's, so a page request parses only when kPageMarker is passed.
TEST(ParsePageMessageTest, MarkerRules) {
  auto m = ParsePageMessage("Skt=7>%%010100099901020000 5.46");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->field1, " 5.46");
  EXPECT_EQ(ParsePageMessage("!!000000000099000000"), std::nullopt);
  auto request = ParsePageMessage("!!000000000099000000", kPageMarker);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header.type, 99);
  EXPECT_EQ(request->marker, "!!");
}

// Each header character must be a decimal digit; Start1 may not point inside the header or past
// the end, and Start2 must be 000 or lie between Start1 and the end.
TEST(ParsePageMessageTest, RejectsMalformedHeaders) {
  const char* bad[] = {
      "",
      "%%01010001040102002",         // 19 characters
      "%%01010001x401020000",        // a letter among the digits
      "%%0101000104010 20000",       // a blank
      "%%010100010401019000abc",     // Start1 inside the header
      "%%010100010401030000abc",     // Start1 beyond the end
      "%%010100010401020030abc",     // Start2 beyond the end
      "%%010100010401022021abcdef",  // Start2 before Start1
      "%%010100010401000025abcdef",  // a second field without a first
      "no marker at all 01010001040102002",
  };
  for (const char* text : bad) EXPECT_EQ(ParsePageMessage(text), std::nullopt) << text;
}

TEST(ParsePageMessageTest, ReadsWhatTheBuilderWrites) {
  const std::string f1 = "x=1&y=2";
  const std::string f2 = "https://help.example/page";
  auto text = BuildPageMessage(kAgentMarker, PageHeader{1, 1, 0, 510, 1}, f1, f2);
  ASSERT_TRUE(text);
  auto m = ParsePageMessage(*text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->field1, f1);
  EXPECT_EQ(m->field2, f2);
  EXPECT_EQ(m->header.code, 510);
}

// GetParam finds key= by plain substring search, ends the value at '&' or ',', matches keys
// case-sensitively, does no percent-decoding, and returns the default for an absent key or an
// empty value.
TEST(GetParamTest, Table) {
  struct {
    const char* text;
    const char* key;
    const char* def;
    const char* value;
  } cases[] = {
      {"testtype=speed&dur=10", "testtype", "", "speed"},
      {"testtype=speed&dur=10", "dur", "", "10"},
      {"testtype=speed&dur=10", "x", "5", "5"},
      {"a=&b=2", "a", "7", "7"},
      {"list=1,2", "list", "", "1"},
      {"repid=5&id=9", "id", "", "5"},  // a plain substring search finds "id=" in "repid="
      {"k=v", "K", "d", "d"},
      {"k=", "k", "d", "d"},
      {"k=a b%20c", "k", "", "a b%20c"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetParam(c.text, c.key, c.def), c.value) << c.text;
}

// Zeros go on the left up to the width, longer numbers are never cut, and padding goes before a
// minus sign, so -5 at width 3 becomes 0-5.
TEST(PadNumberTest, Table) {
  EXPECT_EQ(PadNumber(5, 3), "005");
  EXPECT_EQ(PadNumber(100, 3), "100");
  EXPECT_EQ(PadNumber(1234, 3), "1234");
  EXPECT_EQ(PadNumber(-5, 3), "0-5");
  EXPECT_EQ(PadNumber(0, 2), "00");
  EXPECT_EQ(PadNumber(7, 0), "7");
}

// Splitting drops empty pieces, gives a name without '=' an empty value and splits at the first
// '=', so d=1,2=3 keeps 1,2=3; joining keeps empty values, so splitting its output gives the pairs
// back.
TEST(ParamsTest, JoinAndSplit) {
  const std::vector<std::pair<std::string, std::string>> params = {
      {"testtype", "capacity"}, {"dur", "10"}, {"empty", ""}};
  EXPECT_EQ(JoinParams(params), "testtype=capacity&dur=10&empty=");
  EXPECT_EQ(SplitParams(JoinParams(params)), params);
  EXPECT_EQ(SplitParams("&bw=error&qos=error&&flag&d=1,2=3"),
            (std::vector<std::pair<std::string, std::string>>{
                {"bw", "error"}, {"qos", "error"}, {"flag", ""}, {"d", "1,2=3"}}));
  EXPECT_TRUE(SplitParams("").empty());
}

}  // namespace
}  // namespace zorvi::page
