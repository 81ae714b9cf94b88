/*
 * Checks that ByteTimeline counts from the first byte and keeps only a bounded number of
 * milliseconds one by one. Then checks both report encodings, empty reports and the bad-size forms
 * against exact bytes and text.
 */
#include "testserver/speed/upload_report.h"

#include <gtest/gtest.h>

#include <string>

#include "testserver/speed/byte_timeline.h"

namespace zorvi::testserver {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The first byte at 5000 ms sets the start, so 5000, 5002 and 5300 become offsets 0, 2 and 300.
// The zero-byte add leaves ms 3 empty, which gives three busy milliseconds and a 301-entry vector.
ByteTimeline Sample() {
  ByteTimeline timeline(1000);
  timeline.Add(5000, 100);      // ms 0
  timeline.Add(5000, 28);       // ms 0 again
  timeline.Add(5002, 70000);    // ms 2
  timeline.Add(5003, 0);        // nothing: no entry
  timeline.Add(5300, 1 << 24);  // ms 300
  return timeline;
}

TEST(ByteTimeline, CountsFromTheFirstByteAndKeepsOnlyBusyMilliseconds) {
  ByteTimeline timeline = Sample();
  EXPECT_EQ(timeline.start_ms(), 5000);
  EXPECT_EQ(timeline.total(), 128u + 70000u + (1u << 24));
  EXPECT_EQ(timeline.busy_ms(), 3u);
  EXPECT_EQ(timeline.per_ms().size(), 301u);
}

TEST(ByteTimeline, BytesBeyondTheKeptMillisecondsCountOnlyInTheTotal) {
  // Only ms 0 to 9 are kept one by one: 4 and 8 land beyond them and count in the total alone, 1 +
  // 2 + 4 + 8 = 15.
  ByteTimeline timeline(10);
  timeline.Add(0, 1);
  timeline.Add(9, 2);
  timeline.Add(10, 4);
  timeline.Add(1000000, 8);
  EXPECT_EQ(timeline.total(), 15u);
  EXPECT_EQ(timeline.busy_ms(), 2u);
  EXPECT_EQ(timeline.per_ms().size(), 10u);
}

TEST(UploadReport, BinaryIsBigEndianCountThenPairs) {
  EXPECT_EQ(EncodeBinaryUploadReport(Sample()),
            Bytes({0, 0, 0, 3,                       // three samples
                   0, 0, 0, 0,    0, 0, 0,    128,   // ms 0: 128 bytes
                   0, 0, 0, 2,    0, 1, 0x11, 0x70,  // ms 2: 70000
                   0, 0, 1, 0x2C, 1, 0, 0,    0}));  // ms 300: 2^24
}

TEST(UploadReport, TextIsLengthLineThenMsCommaBytesLines) {
  EXPECT_EQ(EncodeTextUploadReport(Sample()), "len=3\n0,128\n2,70000\n300,16777216\n");
}

TEST(UploadReport, EmptyReportsSayZero) {
  ByteTimeline empty(100);
  EXPECT_EQ(EncodeBinaryUploadReport(empty), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(EncodeTextUploadReport(empty), "len=0\n");
}

TEST(UploadReport, BadSizeFormsClaimTwoToTheTwentiethAndCarryNothing) {
  // 2^20 is 0x00100000, so the binary count reads 00 10 00 00.
  EXPECT_EQ(EncodeBadBinaryUploadReport(), Bytes({0, 0x10, 0, 0}));
  EXPECT_EQ(EncodeBadTextUploadReport(), "len=1048576\n");
}

}  // namespace
}  // namespace zorvi::testserver
