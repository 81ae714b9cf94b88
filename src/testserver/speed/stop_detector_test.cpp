/*
 * Tests the stop detector and the upload stream built on it. Table cases feed fixed pieces to a
 * StopDetector and check the bytes released as data and whether the stop text is held. When no
 * stop is held, they also check that the released bytes plus Release() cover every byte fed. A
 * sweep splits one stream into three pieces at many points. Header cases feed an upload header at
 * every two-piece split. The UploadStream tests check that neither the header nor the stop text
 * counts as payload.
 */
#include "testserver/speed/stop_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testserver/speed/upload_stream.h"

namespace zorvi::testserver {
namespace {

// Feeds text in the given pieces; returns the bytes released as data in total.
size_t FeedPieces(StopDetector* detector, const std::vector<std::string>& pieces) {
  size_t data = 0;
  for (const std::string& piece : pieces) data += detector->Feed(piece);
  return data;
}

struct StopCase {
  const char* name;
  std::vector<std::string> pieces;
  size_t data;      // bytes known to be data after the last piece
  bool holds_stop;  // the stream ends with the stop text
};

class StopDetectorTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDetectorTest, ReleasesDataAndHoldsTheTail) {
  const StopCase& c = GetParam();
  StopDetector detector;
  EXPECT_EQ(FeedPieces(&detector, c.pieces), c.data);
  EXPECT_EQ(detector.holds_stop(), c.holds_stop);
  // Whatever is held is data once the stream ends without a stop: nothing is lost.
  size_t all = 0;
  for (const std::string& piece : c.pieces) all += piece.size();
  // Only checked without a stop: a held stop text is never data, so it is left out of the sum.
  if (!c.holds_stop) {
    EXPECT_EQ(c.data + detector.Release(), all);
  }
}

// Traces: in "three_stars" the last eight bytes are "**STOP**", so 9 - 8 = 1 byte is data. In
// "held_then_released", "ab**" releases 2 and holds "**". Then "xy" shows that no stop text starts
// there, so all four bytes of "**xy" go out, 6 in total. In "stop_byte_by_byte" only "x" is
// released; each later byte lengthens the held tail to the full eight.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopDetectorTest,
    ::testing::Values(
        StopCase{"stop_alone", {"**STOP**"}, 0, true},
        StopCase{"stop_after_data", {"abcdef**STOP**"}, 6, true},
        StopCase{"stop_split_in_two", {"abc**ST", "OP**"}, 3, true},
        StopCase{"stop_byte_by_byte", {"x", "*", "*", "S", "T", "O", "P", "*", "*"}, 1, true},
        StopCase{"stop_inside_data", {"ab**STOP**cd"}, 12, false},
        StopCase{"stop_then_more_data", {"ab**STOP**", "cd"}, 12, false},
        StopCase{"partial_stop_at_end", {"abc**STO"}, 3, false},
        StopCase{"star_at_end", {"abc*"}, 3, false},
        StopCase{"three_stars", {"***STOP**"}, 1, true},
        StopCase{"stop_twice", {"**STOP****STOP**"}, 8, true},
        StopCase{"held_then_released", {"ab**", "xy"}, 6, false},
        StopCase{"empty_pieces", {"", "**STOP**", ""}, 0, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(StopDetector, EverySplitOfPayloadAndStopFindsTheStop) {
  // The middle holds "**" and a lower-case "stop", which must come out as data; only the final
  // eight bytes are the stop.
  const std::string stream = "payload bytes **not a stop** and more**STOP**";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // cut2 steps by 3 from cut, so the middle piece ranges from empty to the whole rest of the
    // stream. The first and last pieces may be empty too.
    for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 3) {
      StopDetector detector;
      size_t data = FeedPieces(
          &detector, {stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)});
      EXPECT_TRUE(detector.holds_stop()) << cut << "," << cut2;
      EXPECT_EQ(data, stream.size() - kStopText.size()) << cut << "," << cut2;
    }
  }
}

struct HeaderCase {
  const char* name;
  std::string text;
  UploadStream::State state;
  int64_t length;  // -1: none read
  uint64_t data;   // payload bytes counted
};

class UploadHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(UploadHeaderTest, ReadsTheTestLengthInAnySplit) {
  const HeaderCase& c = GetParam();
  // Every cut from 0 to the full length, so the header is split at each of its bytes, including an
  // empty first or last piece.
  for (size_t cut = 0; cut <= c.text.size(); ++cut) {
    UploadStream stream({true, true, 1000});
    stream.Feed(std::string_view(c.text).substr(0, cut), 100);
    stream.Feed(std::string_view(c.text).substr(cut), 100);
    EXPECT_EQ(stream.state(), c.state) << "cut " << cut;
    EXPECT_EQ(stream.test_length_ms(), c.length) << "cut " << cut;
    EXPECT_EQ(stream.timeline().total(), c.data) << "cut " << cut;
  }
}

// The length must fit a signed 32-bit value: 2147483647 is taken, and one more is kBad. Eleven
// digits are kBad even though their value is 1. A missing value, a sign, a single closing star,
// other text or lower case are all kBad, with no length read.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadHeaderTest,
    ::testing::Values(
        HeaderCase{"length_then_data", "**TESTLENGTH=8000**abcd", UploadStream::State::kData, 8000,
                   4},
        HeaderCase{"length_alone", "**TESTLENGTH=300**", UploadStream::State::kData, 300, 0},
        HeaderCase{"largest", "**TESTLENGTH=2147483647**", UploadStream::State::kData, 2147483647,
                   0},
        HeaderCase{"incomplete", "**TESTLENGTH=30", UploadStream::State::kHeader, -1, 0},
        HeaderCase{"too_large", "**TESTLENGTH=2147483648**", UploadStream::State::kBad, -1, 0},
        HeaderCase{"eleven_digits", "**TESTLENGTH=00000000001**", UploadStream::State::kBad, -1, 0},
        HeaderCase{"no_digits", "**TESTLENGTH=**", UploadStream::State::kBad, -1, 0},
        HeaderCase{"sign", "**TESTLENGTH=-5**", UploadStream::State::kBad, -1, 0},
        HeaderCase{"one_star", "**TESTLENGTH=5*x", UploadStream::State::kBad, -1, 0},
        HeaderCase{"not_the_header", "GET / HTTP/1.1\r\n", UploadStream::State::kBad, -1, 0},
        HeaderCase{"lower_case", "**testlength=5**", UploadStream::State::kBad, -1, 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UploadStream, CountsPayloadButNeitherHeaderNorStop) {
  UploadStream stream({true, true, 1000});
  stream.Feed("**TESTLENGTH=500**0123", 1000);
  // This piece adds six payload bytes and holds "**ST" back, so the stream does not yet end with
  // the stop.
  stream.Feed("456789**ST", 1003);
  EXPECT_FALSE(stream.ends_with_stop());
  stream.Feed("OP**", 1004);
  ASSERT_TRUE(stream.ends_with_stop());
  stream.AcceptStop();
  EXPECT_EQ(stream.state(), UploadStream::State::kStopped);
  // Ten payload bytes in all: neither the header nor the stop text is counted.
  EXPECT_EQ(stream.timeline().total(), 10u);
  // Four bytes at the first millisecond, six three milliseconds later.
  EXPECT_EQ(stream.timeline().per_ms(), (std::vector<uint32_t>{4, 0, 0, 6}));
}

TEST(UploadStream, AStopThatMoreDataFollowsIsPayload) {
  UploadStream stream({true, true, 1000});
  stream.Feed("**TESTLENGTH=500**ab**STOP**", 10);
  ASSERT_TRUE(stream.ends_with_stop());
  // The caller saw more bytes queued, so it read on instead of accepting the stop.
  stream.Feed("cd", 11);
  EXPECT_FALSE(stream.ends_with_stop());
  stream.EndOfInput(12);
  // Feeding "cd" released the held "**STOP**" as payload, so the total is 2 + 8 + 2 = 12.
  EXPECT_EQ(stream.timeline().total(), 12u);
  EXPECT_EQ(stream.state(), UploadStream::State::kData);
}

TEST(UploadStream, HttpBodiesHaveNeitherHeaderNorStop) {
  UploadStream stream({false, false, 1000});
  stream.Feed("**TESTLENGTH=5**", 0);
  stream.Feed("**STOP**", 1);
  EXPECT_EQ(stream.state(), UploadStream::State::kData);
  EXPECT_FALSE(stream.ends_with_stop());
  // With the first two settings false, both texts are plain payload: 16 + 8 = 24 bytes.
  EXPECT_EQ(stream.timeline().total(), 24u);
}

}  // namespace
}  // namespace zorvi::testserver
