/*
 * Tests how ReportSection groups pieces into writes, the order pieces are asked for, what short
 * and failed sends do, and that the user pointer arrives. Most cases measure with a null stream
 * and then send, expecting equal totals.
 */
#include "engine/report/report_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

using testing::RecordingStream;

// A section of pieces of the given sizes; each piece is its index's letter repeated.
ReportSectionFn Pieces(std::vector<size_t> sizes, std::vector<int>* asked = nullptr) {
  // Records every index asked, including the final one that answers -1, so tests can see asking
  // stop right after the end.
  return [sizes, asked](int index, std::string* out, void*) {
    if (asked != nullptr) asked->push_back(index);
    if (index < 0 || static_cast<size_t>(index) >= sizes.size()) return -1;
    // Piece 1 of sizes {3, 4} is "bbbb", so the sent bytes show that each piece landed in order.
    out->append(sizes[static_cast<size_t>(index)], static_cast<char>('a' + index % 26));
    return static_cast<int>(sizes[static_cast<size_t>(index)]);
  };
}

struct FlushCase {
  const char* name;
  std::vector<size_t> pieces;
  std::vector<size_t> writes;
};

// Example: {100, 512, 30} writes 612 as soon as the 512-byte piece exceeds 511, then 30 at the
// end; {480, 480, 10} holds 960 and writes 970 only when the third piece pushes past it.
TEST(ReportSectionTest, FlushTable) {
  const FlushCase cases[] = {
      {"gathered past 960 bytes", std::vector<size_t>(12, 100), {1000, 200}},
      {"exactly 960 waits for more", {480, 480, 10}, {970}},
      {"a piece over 511 bytes goes at once", {100, 512, 30}, {612, 30}},
      {"a piece of 511 bytes does not", {100, 511, 30}, {641}},
      {"empty pieces", {0, 5, 0}, {5}},
      {"no pieces", {}, {}},
      {"long pieces never overrun", {2000, 3000}, {2000, 3000}},
  };
  for (const FlushCase& c : cases) {
    RecordingStream stream;
    size_t total = 0;
    for (size_t p : c.pieces) total += p;
    EXPECT_EQ(ReportSection(nullptr, Pieces(c.pieces), nullptr), static_cast<int>(total)) << c.name;
    EXPECT_EQ(ReportSection(&stream, Pieces(c.pieces), nullptr), static_cast<int>(total)) << c.name;
    EXPECT_EQ(stream.writes, c.writes) << c.name;
    EXPECT_EQ(stream.bytes.size(), total) << c.name;
  }
}

TEST(ReportSectionTest, PiecesAreAskedForInOrderUntilMinusOne) {
  std::vector<int> asked;
  RecordingStream stream;
  ReportSection(&stream, Pieces({3, 4}, &asked), nullptr);
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(stream.bytes, "aaabbbb");
}

TEST(ReportSectionTest, ShortSendIsLoggedAndTheSectionGoesOn) {
  testing::FreshReportState();
  RecordingStream stream(700);
  std::vector<int> asked;
  // The expected log shows the second 600-byte write taking only 100 bytes, yet the total still
  // counts all 1200 and index 2 is still asked.
  EXPECT_EQ(ReportSection(&stream, Pieces({600, 600}, &asked), nullptr), 1200);
  EXPECT_EQ(asked.size(), 3u);
  const std::string log = testing::EngineLogText();
  EXPECT_NE(log.find("ReportSection send failed [100 of 600]\n"), std::string::npos);
}

TEST(ReportSectionTest, FailedSendEndsTheSection) {
  testing::FreshReportState();
  RecordingStream stream(600, true);
  std::vector<int> asked;
  // The second write answers -1, so the total keeps only the first 600 bytes and index 2 is never
  // asked.
  EXPECT_EQ(ReportSection(&stream, Pieces({600, 600, 600}, &asked), nullptr), 600);
  EXPECT_EQ(asked, (std::vector<int>{0, 1}));
  EXPECT_NE(testing::EngineLogText().find("ReportSection send failed [-1 of 600]\n"),
            std::string::npos);
}

TEST(ReportSectionTest, UserReachesTheSection) {
  int marker = 0;
  ReportSectionFn fn = [&marker](int index, std::string* out, void* user) {
    EXPECT_EQ(user, &marker);
    if (index > 0) return -1;
    *out += "x";
    return 1;
  };
  EXPECT_EQ(ReportSection(nullptr, fn, &marker), 1);
  // A null section answers -1 at index 0, so nothing is gathered and the total is 0.
  EXPECT_EQ(ReportSection(nullptr, nullptr, &marker), 0);
}

}  // namespace
}  // namespace zorvi::engine
