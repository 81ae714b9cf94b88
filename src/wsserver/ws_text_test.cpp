/*
 * Checks the text helpers against fixed values: base64 in both directions and over round trips,
 * hex output in upper case with lenient pair parsing, SHA-1 against known digests, and splitting
 * and lower-casing on edge inputs.
 */
#include "wsserver/ws_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zorvi::wsserver {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each case is checked both ways, so text must be exactly what Base64Encode writes, padding
// included.
struct Base64Case {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10 test vectors, plus bytes that use the last two alphabet characters.
const Base64Case kBase64Cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\0\0\0", 3), "AAAA"},
};

TEST(Base64Test, EncodesAndDecodesRfcVectors) {
  for (const auto& c : kBase64Cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
  EXPECT_EQ(Base64Decode("Zm9v\nYmFy"), "foo");
  EXPECT_EQ(Base64Decode("Zm9v YmFy"), "foo");
  EXPECT_EQ(Base64Decode("Zm9v=YmFy"), "foo");
  // A character outside the alphabet in first place ends decoding before any byte is produced.
  EXPECT_EQ(Base64Decode("*Zm9v"), "");
  // Leftover bits that do not make a byte are dropped.
  EXPECT_EQ(Base64Decode("Zm9vY"), "foo");
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0, 37, 74, 111, 148, 185 and 222 cycle through every remainder modulo 3, so every
  // padding form is round-tripped; the next step, 259, is past the 256 bytes.
  for (size_t n = 0; n <= all.size(); n += 37) {
    EXPECT_EQ(Base64Decode(Base64Encode(all.substr(0, n))), all.substr(0, n));
  }
}

TEST(HexTest, EncodesUpperCaseAndReadsEitherCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000FA5FF");
  struct {
    const char* text;
    int byte;
  } cases[] = {{"00", 0}, {"ff", 255}, {"FF", 255}, {"a5", 0xA5}, {"5A", 0x5A},
               {"g1", 1}, {"1g", 16},  {"", 0},     {"7", 0x70},  {"zz", 0}};
  for (const auto& c : cases) EXPECT_EQ(HexPairToByte(c.text), c.byte) << c.text;
}

TEST(Sha1HexTest, MatchesKnownDigests) {
  EXPECT_EQ(Sha1Hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Sha1Hex(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(SplitTextTest, DropsEmptyPieces) {
  EXPECT_THAT(SplitText("a\r\nb\r\n\r\nc", "\r\n"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitText("GET  / HTTP/1.1", " "), ElementsAre("GET", "/", "HTTP/1.1"));
  // Input made only of separators yields no pieces at all.
  EXPECT_THAT(SplitText("\r\n\r\n", "\r\n"), IsEmpty());
  EXPECT_THAT(SplitText("", " "), IsEmpty());
  EXPECT_THAT(SplitText("abc", ""), ElementsAre("abc"));
  EXPECT_THAT(SplitText(" x ", " "), ElementsAre("x"));
}

TEST(ToLowerTest, ChangesAsciiLettersOnly) {
  // The high byte before 'Z' is left unchanged while 'Z' itself is lowered.
  EXPECT_EQ(ToLower("WebSocket-1 \xC4Z"), "websocket-1 \xC4z");
}

}  // namespace
}  // namespace zorvi::wsserver
