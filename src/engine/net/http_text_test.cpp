/*
 * Table tests for the HTTP text helpers: hexadecimal parsing, base64 against standard vectors,
 * host and port splitting, and the case-insensitive and blank-skipping helpers.
 */
#include "engine/net/http_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::engine {
namespace {

// The cases cover mixed case, the 0x prefix, a leading blank, a trailing newline that stops the
// scan, the largest 32-bit value, one digit too many and text with no digits.
TEST(ParseHexTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"1a2B", true, 0x1A2B},  {"0x10", true, 0x10},
      {" ff\n", true, 0xFF},   {"FFFFFFFF", true, 0xFFFFFFFF},
      {"100000000", false, 0}, {"g", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // The 7 is a sentinel: a failed parse must leave it unchanged, which the second check
    // confirms.
    uint32_t value = 7;
    EXPECT_EQ(ParseHex(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 7u) << c.text;
  }
}

TEST(Base64Test, StandardVectors) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"},
  };
  for (const auto& [plain, code] : cases) EXPECT_EQ(Base64Encode(plain), code) << plain;
  // The explicit length keeps the embedded zero byte. 0xFFFE00 splits into indices 63, 63, 56 and
  // 0.
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

// The cases check that a colon with no digit after it keeps the default 80, that a second colon
// stops the port at 81, and that a port too large for 32 bits gives 0.
TEST(HostTextTest, SplitTable) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"example.test", "example.test", 80},
      {"example.test:8080", "example.test", 8080},
      {"example.test:", "example.test", 80},
      {"example.test:x1", "example.test", 80},
      {"10.0.0.1:81:82", "10.0.0.1", 81},
      {"host:99999999999", "host", 0},
      {"", "", 80},
  };
  for (const Case& c : cases) {
    HostText split = SplitHostText(c.text);
    EXPECT_EQ(split.host, c.host) << c.text;
    EXPECT_EQ(split.port, c.port) << c.text;
  }
  EXPECT_EQ(HostWithoutPort("a.b:81"), "a.b");
  EXPECT_EQ(HostWithoutPort("a.b"), "a.b");
}

TEST(NoCaseTest, PrefixAndFind) {
  EXPECT_TRUE(StartsWithNoCase("content-length: 5", "Content-Length:"));
  EXPECT_FALSE(StartsWithNoCase("Content", "Content-Length:"));
  EXPECT_EQ(FindNoCase("abcMAXdef", "max"), 3u);
  EXPECT_EQ(FindNoCase("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(SkipBlanks(" \t x "), "x ");
}

}  // namespace
}  // namespace zorvi::engine
