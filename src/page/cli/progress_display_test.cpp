/*
 * Tests the progress line's text and what ProgressDisplay and MessageLog write to a stream. Play
 * replays fixture agent messages through ClassifyAgentMessage and returns everything written. The
 * checks cover order, redraw and erase sequences, skipped repeats, the disabled style and
 * truncation of long log lines.
 */
#include "page/cli/progress_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "page/cli/agent_messages_fixture.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;

// The same bytes as the display's erase sequence; they are repeated here so the tests check the
// exact output.
constexpr char kErase[] = "\r\x1b[K";

// Worked cases: 5 % gives 5*20/100 = 1 '#', 250 % is clamped to 100, and 12345678 kbps prints
// 12345.7.
TEST(ProgressDisplayTest, Lines) {
  struct Case {
    ProgressState state;
    const char* line;
  } cases[] = {
      {{Direction::kDownload, "", 52, 931400},
       "download [##########----------]  52%  931.4 Mbit/s"},
      {{Direction::kUpload, "", 0, {}}, "upload [--------------------]   0%"},
      {{Direction::kUpload, "", 100, 999}, "upload [####################] 100%  1.0 Mbit/s"},
      {{Direction::kDownload, "", 4, 50}, "download [--------------------]   4%  0.1 Mbit/s"},
      {{Direction::kDownload, "", 5, 12345678},
       "download [#-------------------]   5%  12345.7 Mbit/s"},
      {{Direction::kDownload, "", 250, 0}, "download [####################] 100%  0.0 Mbit/s"},
      {{Direction::kDownload, "", -3, {}}, "download [--------------------]   0%"},
      {{Direction::kUpload, "connecting to the test server", 40, 5},
       "upload  connecting to the test server"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgressLine(c.state), c.line);
  }
  EXPECT_EQ(FormatMbps(931400, 2), "931.40");
  EXPECT_EQ(FormatMbps(-1000, 1), "-1.0");
}

// Finish is called twice to check that the second call writes nothing, because drawn_ is already
// empty.
std::string Play(bool enabled, const std::vector<std::string>& messages) {
  std::ostringstream out;
  ProgressDisplay display(out, enabled);
  for (const std::string& m : messages) display.OnMessage(m, ClassifyAgentMessage(m));
  display.Finish();
  display.Finish();
  return out.str();
}

TEST(ProgressDisplayTest, FollowsARunOnOneLine) {
  // In redraw style no newline is ever written; each line overwrites the previous one.
  const std::string drawn = Play(true, TwoDirectionRun());
  EXPECT_EQ(drawn.find('\n'), std::string::npos);
  const std::string expected_in_order[] = {
      "download  starting",
      "download  initialising",
      "download  connecting to the test server",
      "download  waiting for the test server",
      "download [--------------------]   0%  931.4 Mbit/s",
      "download [##########----------]  52%  931.4 Mbit/s",
      "download [###################-]  97%  931.4 Mbit/s",
      // The 100 % message has no rate: the last one stays.
      "download [####################] 100%  931.4 Mbit/s",
      "download  done",
      "upload  starting",
      "upload [########------------]  40%",
      "upload [################----]  80%  412.0 Mbit/s",
      "upload  finishing",
      "upload  report",
  };
  size_t at = 0;
  for (const std::string& line : expected_in_order) {
    // Each expected line must start with an erase and be followed by "\r", which begins the next
    // erase. Searching from just past the previous match makes the order part of the check.
    const size_t found = drawn.find(std::string(kErase) + line + "\r", at);
    ASSERT_NE(found, std::string::npos) << line << "\nin: " << drawn;
    at = found + 1;
  }
  // An unchanged line is not drawn again (the repeated 52 % and initialising messages).
  size_t count = 0;
  // Counts every " 52%" in the output to show that a repeated progress message drew its line only
  // once.
  for (size_t p = drawn.find(" 52%"); p != std::string::npos; p = drawn.find(" 52%", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  // Finished: the line is erased, once.
  EXPECT_TRUE(drawn.ends_with(std::string("upload  report") + kErase)) << drawn;
}

TEST(ProgressDisplayTest, DisabledDrawsNothing) {
  // The kNone style writes nothing at all, not even erases.
  EXPECT_EQ(Play(false, TwoDirectionRun()), "");
}

TEST(ProgressDisplayTest, NothingToEraseWithoutALine) {
  // These messages draw no line, so Finish has nothing to erase and the output stays empty.
  EXPECT_EQ(Play(true, {"Speed test created", kReportId}), "");
}

TEST(ProgressDisplayTest, MessageLogTakesTheBarAwayFirst) {
  std::ostringstream out;
  ProgressDisplay display(out, true);
  MessageLog log(out, &display);
  const std::string progress = Progress("052", "931400", 'd');
  display.OnMessage(progress, ClassifyAgentMessage(progress));
  log.OnMessage(kAudit, ClassifyAgentMessage(kAudit));
  const std::string text = out.str();
  const size_t bar = text.find("download [");
  // The logged line must begin with the erase that Hide wrote, after the bar.
  const size_t logged = text.find(std::string(kErase) + "agent: %%0101000150");
  ASSERT_NE(bar, std::string::npos);
  ASSERT_NE(logged, std::string::npos);
  EXPECT_LT(bar, logged);
  // One message, one line, however many lines the audit has.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_TRUE(text.ends_with("Speed test complete, 2 runs\n"));
  const std::string long_message(1000, 'x');
  std::ostringstream plain;
  // With a null display there is nothing to hide; the 1000-character message is cut at 300
  // characters.
  MessageLog(plain, nullptr).OnMessage(long_message, ClassifyAgentMessage(long_message));
  EXPECT_EQ(plain.str(), "agent: " + std::string(300, 'x') + "... (1000 characters)\n");
}

}  // namespace
}  // namespace zorvi::pagecli
