// The server answer's descrambler, line reader and route lines.
#include "engine/route/route_answer.h"

#include <gtest/gtest.h>

#include <random>

namespace zorvi::engine {
namespace {

// The server side of the descrambler, written from its description: each text byte b goes out
// as the pair v XOR low16(S >> 11), low byte first, where v has b as its low byte and any high
// byte; then S = (S × M + v × 256 + C) XOR (S >> 19).
std::string Scramble(std::string_view text, uint32_t seed) {
  // Seeded per call, so the random high bytes change from seed to seed while each test stays
  // repeatable; the decoder has to cope with any high byte.
  std::mt19937 random(seed);
  // These three start values are the ones RouteDescrambler resets to, so both sides begin in step
  // without sharing the seed.
  uint64_t s = 0x2F6B19C3;
  const uint64_t m = 0x61D0A4E5;
  const uint64_t c = 0x0B9C5D21;
  std::string out;
  for (char ch : text) {
    // Only the low byte carries the text; the random high byte feeds the state update and so
    // changes every pair after it.
    const uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(ch) | (random() & 0xFF) << 8);
    const uint16_t pair = static_cast<uint16_t>(v ^ static_cast<uint16_t>(s >> 11));
    // Low byte first, as Feed takes the first byte of a pair as the low half.
    out.push_back(static_cast<char>(pair & 0xFF));
    out.push_back(static_cast<char>(pair >> 8));
    // The update uses the whole 16-bit v, not just the text byte; the descrambler recovers the
    // same v by XOR, so the two states stay equal pair after pair.
    s = (s * m + static_cast<uint64_t>(v) * 256 + c) ^ (s >> 19);
  }
  return out;
}

constexpr std::string_view kText =
    "dnstime=3\npercent=40\nroute=10.0.0.9,name,10.0.0.1,0,1;10.0.0.1;2;1;3;0;0;r1;-;-\r\neof\n";

TEST(RouteDescrambler, TurnsTheScrambledTextBackAtEverySplit) {
  const std::string bytes = Scramble(kText, 7);
  ASSERT_EQ(bytes.size(), 2 * kText.size());
  // Cuts from 0 to size inclusive cover an empty first or second piece and every odd split, where
  // one byte must wait across Feed calls.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    RouteDescrambler d;
    std::string text;
    d.Feed(std::string_view(bytes).substr(0, cut), &text);
    // For example, cut 5 gives 2 text bytes, and the fifth byte waits for the sixth.
    EXPECT_EQ(text.size(), cut / 2) << "an odd byte waits for its partner";
    d.Feed(std::string_view(bytes).substr(cut), &text);
    EXPECT_EQ(text, kText) << "cut at " << cut;
  }
}

TEST(RouteDescrambler, ByteByByteAndResetStartsAgain) {
  const std::string bytes = Scramble(kText, 11);
  RouteDescrambler d;
  std::string text;
  for (char b : bytes) d.Feed(std::string_view(&b, 1), &text);
  EXPECT_EQ(text, kText);
  // Without Reset dropping this pending "x", it would pair with the first scrambled byte and shift
  // every pair after it.
  d.Feed("x", &text);  // a dangling odd byte
  d.Reset();
  std::string again;
  d.Feed(bytes, &again);
  EXPECT_EQ(again, kText);
}

std::vector<std::string> Lines(RouteAnswerReader& reader, std::string_view piece, bool octet,
                               bool* ended) {
  std::vector<std::string> lines;
  *ended = reader.Feed(piece, octet, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

TEST(RouteAnswerReader, LinesAtEverySplitScrambledOrPlain) {
  for (bool octet : {false, true}) {
    const std::string bytes = octet ? Scramble(kText, 3) : std::string(kText);
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      RouteAnswerReader reader;
      reader.Reset();
      bool ended = false;
      std::vector<std::string> all =
          Lines(reader, std::string_view(bytes).substr(0, cut), octet, &ended);
      for (std::string& l : Lines(reader, std::string_view(bytes).substr(cut), octet, &ended)) {
        all.push_back(l);
      }
      EXPECT_TRUE(ended);
      // Three lines, because the eof line ends the answer and is not delivered.
      ASSERT_EQ(all.size(), 3u) << cut;
      EXPECT_EQ(all[0], "dnstime=3");
      // The "\r" before the newline is not part of the delivered line.
      EXPECT_EQ(all[2], "route=10.0.0.9,name,10.0.0.1,0,1;10.0.0.1;2;1;3;0;0;r1;-;-");
    }
  }
}

TEST(RouteAnswerReader, OverLongLinesAreDroppedAndEofEndsTheAnswer) {
  RouteAnswerReader reader;
  reader.Reset();
  bool ended = false;
  const std::string huge(kMaxRouteAnswerLine + 10, 'x');
  // A line past kMaxRouteAnswerLine without a newline yields nothing yet.
  EXPECT_TRUE(Lines(reader, huge, false, &ended).empty());
  // The rest of the long line up to its newline is dropped as well; the upper-case "EOF" still
  // ends the answer, so "percent=9" is never delivered.
  auto lines = Lines(reader, "still the long line\npercent=5\nEOF\npercent=9\n", false, &ended);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "percent=5");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(Lines(reader, "percent=7\n", false, &ended).empty()) << "nothing after eof";
}

TEST(RouteLines, Classify) {
  int32_t v = 0;
  std::string_view rest;
  // A line that only begins with "eof" counts as the end.
  EXPECT_EQ(ClassifyRouteLine("eofx", &v, &rest), RouteLineKind::kEof);
  EXPECT_EQ(ClassifyRouteLine("dnstime=12", &v, &rest), RouteLineKind::kDnsTime);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(ClassifyRouteLine("percent=x", &v, &rest), RouteLineKind::kPercent);
  // A value that is not a number reads as -1.
  EXPECT_EQ(v, -1);
  EXPECT_EQ(ClassifyRouteLine("route=a,b", &v, &rest), RouteLineKind::kRoute);
  EXPECT_EQ(rest, "a,b");
  EXPECT_EQ(ClassifyRouteLine("locations=1", &v, &rest), RouteLineKind::kOther);
}

TEST(RouteLines, HopsFillTheirRecords) {
  RouteTrace t;
  t.pings_per_hop = 3;
  ApplyRouteLine(
      "10.0.0.9,host.example,10.0.0.200,0,"
      "1;10.0.0.1;2;1;3;0;0;r1.example;who;geo,"
      "2;10.0.0.2;-1;-1;-1;0;100;-;-;-,"
      "3;10.0.0.9;7;6;9;0;5;dest;;",
      &t);
  EXPECT_EQ(t.destination, 0x0A000009u);
  EXPECT_EQ(t.destination_text, "10.0.0.9");
  EXPECT_EQ(t.entered_name, "host.example");
  EXPECT_EQ(t.from_text, "10.0.0.200");
  ASSERT_EQ(t.hops.size(), 3u);
  EXPECT_EQ(t.hop_count, 3);
  EXPECT_TRUE(t.hops[0].from_server);
  EXPECT_EQ(t.hops[0].name, "r1.example");
  EXPECT_EQ(t.hops[0].nwho, "who");
  EXPECT_EQ(t.hops[0].geo, "geo");
  EXPECT_EQ(t.hops[1].avg, -1);
  EXPECT_EQ(t.hops[1].loss, 1000);
  // Loss arrives in percent and is kept in per mille, so 100 becomes 1000.
  EXPECT_EQ(t.hops[2].loss, 50) << "a loss of 5 % is kept as 50 per mille";
  EXPECT_EQ(t.hops[2].min, 6);
  EXPECT_TRUE(t.hops[2].destination()) << "a positive average at the destination's address";
  EXPECT_FALSE(t.hops[0].destination());
  EXPECT_EQ(t.hops[2].probes.size(), 3u);
}

TEST(RouteLines, HopNumbersFrom900CountOn) {
  RouteTrace t;
  // Hop 7 makes records 0 to 6 empty; 900 then stands for 8 and 999 for 9.
  ApplyRouteLine("10.0.0.9,x,-,0,7;10.0.0.7;1;1;1;0;0,900;10.0.0.8;1;1;1;0;0,999;0;-1;-1;-1;0;100",
                 &t);
  ASSERT_EQ(t.hops.size(), 9u);
  EXPECT_EQ(t.hops[7].address, 0x0A000008u) << "900 after hop 7 is hop 8";
  EXPECT_EQ(t.hops[7].number, 8);
  EXPECT_EQ(t.hops[8].number, 9);
  EXPECT_EQ(t.hop_count, 9);
  EXPECT_FALSE(t.hops[0].from_server) << "records made on the way stay empty";
  EXPECT_TRUE(t.from_text.empty()) << "'-' names no from address";
  // A new line counts from its own hops again.
  ApplyRouteLine("10.0.0.9,x,-,0,2;10.0.0.2;1;1;1;0;0,950;10.0.0.3;1;1;1;0;0", &t);
  EXPECT_EQ(t.hops[2].address, 0x0A000003u);
}

TEST(RouteLines, GarbageIsBounded) {
  RouteTrace t;
  ApplyRouteLine("", &t);
  // None of these adds a hop: empty fields, a non-number, a negative number and 256, which is past
  // kRouteMaxHops.
  ApplyRouteLine(",,,,;;;;,x;1,-5;1;1,256;1.2.3.4;1", &t);
  EXPECT_TRUE(t.hops.empty());
  // A huge number counts as "the previous hop + 1", like 900.
  ApplyRouteLine("1.2.3.4,n,-,0,100000;1.2.3.4;1", &t);
  EXPECT_EQ(t.hops.size(), 1u);
  // Hop 255 is the last allowed; loss 99999 is capped at 1000 and the 1000-byte name is cut to
  // kMaxRouteText.
  ApplyRouteLine("1.2.3.4,n,-,0,255;1.2.3.4;1;1;1;0;99999;" + std::string(1000, 'n'), &t);
  ASSERT_EQ(t.hops.size(), 255u);
  EXPECT_EQ(t.hops[254].loss, 1000);
  EXPECT_EQ(t.hops[254].name.size(), kMaxRouteText);
}

}  // namespace
}  // namespace zorvi::engine
