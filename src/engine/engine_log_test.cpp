/*
 * Runs EngineLog through its cases on private instances, and the free functions in the last test
 * only. The cases are: writes with no buffer, the room check that keeps three spare bytes, log
 * breaks that keep the first three quarters, Printf's room request, report marks, file and echo
 * output, and concurrent writers. Each test builds its own log, so sizes and marks start from
 * zero.
 */
#include "engine/engine_log.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace zorvi::engine {
namespace {

std::string Repeat(char c, size_t n) {
  return std::string(n, c);
}

// Without Init the buffer is empty, so every writer drops its text and every reader finds nothing.
// GetText still clears its output ("stale" becomes empty) before it returns -7.
TEST(EngineLogTest, NothingIsWrittenWithoutABuffer) {
  EngineLog log;
  EXPECT_EQ(log.Write("hello"), 0u);
  log.Printf("%d", 5);
  std::string text = "stale";
  EXPECT_EQ(log.GetText(&text), -7);
  EXPECT_EQ(text, "");
  EXPECT_EQ(log.BeginTest("t", "s", "u", "v"), -4);
  EXPECT_EQ(log.Start(0, "t", nullptr), -4);
  char buf[8];
  EXPECT_EQ(log.ReadReportText(0, buf, sizeof(buf)), 0u);
}

// There is room for n bytes while n < size - used - 3.
TEST(EngineLogTest, RoomCheckLeavesThreeBytes) {
  // With Init(100) and used 0, a 96-byte write passes 96 < 100 - 0 - 3 = 97 and is written. A
  // 97-byte write fails the check and is dropped, leaving used at 0.
  struct Case {
    size_t n;
    bool fits;
  } cases[] = {{96, true}, {97, false}, {1, true}};
  for (const Case& c : cases) {
    EngineLog log;
    ASSERT_EQ(log.Init(100), 0);
    EXPECT_EQ(log.Write(Repeat('x', c.n)), c.fits ? c.n : 0u) << c.n;
    EXPECT_EQ(log.used(), c.fits ? c.n : 0u);
  }
}

// Eleven 90-byte lines fill 990 of 1000 bytes. The 41-byte line fails 41 < 1000 - 990 - 3, so the
// log keeps 750 bytes, adds the 23-byte marker and then the line, for 814 bytes in all.
TEST(EngineLogTest, FullLogKeepsThreeQuartersInsertsBreakAndGoesOn) {
  EngineLog log;
  ASSERT_EQ(log.Init(1000), 0);
  std::string before;
  for (int i = 0; i < 11; ++i) {
    std::string line = std::string(89, static_cast<char>('a' + i)) + "\n";
    ASSERT_EQ(log.Write(line), 90u);
    before += line;
  }
  ASSERT_EQ(log.used(), 990u);
  std::string next = Repeat('Z', 40) + "\n";
  ASSERT_EQ(log.Write(next), next.size());
  EXPECT_EQ(log.Text(), before.substr(0, 750) + std::string(kLogBreak) + next);
  EXPECT_EQ(log.Text().substr(750, 23), "\n\n<<<<<LOG BREAK>>>>>\n\n");
  // It goes on: more writes land after the break, and the next break cuts at 750 again.
  for (int i = 0; i < 10; ++i) log.Write(next);
  std::string text = log.Text();
  EXPECT_EQ(text.substr(0, 750), before.substr(0, 750));
  // Each later break cuts at 750 again, so the first 750 bytes stay those of the eleven lines and
  // the text never reaches size - 3.
  EXPECT_LT(text.size(), 1000u - 3);
}

// Printf reserves longest + 200 bytes, not the formatted length. With longest at 50 it breaks once
// 250 bytes no longer fit, even though the 50-byte line would. The break keeps 3000 of 4000, so
// the text is 3000 + 23 + 50 bytes.
TEST(EngineLogTest, PrintfAsksForLongestPlus200) {
  EngineLog log;
  ASSERT_EQ(log.Init(4000), 0);
  std::string line = Repeat('p', 49);
  // 50-byte messages: the room asked for is 250, so the break comes while 50 would still fit.
  while (log.used() + 250 + 3 < 4000) log.Printf("%s\n", line.c_str());
  size_t used = log.used();
  ASSERT_LT(used + 50 + 3, 4000u);
  EXPECT_EQ(log.longest(), 50u);
  log.Printf("%s\n", line.c_str());
  std::string text = log.Text();
  EXPECT_EQ(text.size(), 3000u + kLogBreak.size() + 50u);
  EXPECT_EQ(text.substr(3000, kLogBreak.size()), kLogBreak);
}

// A 20000-byte message exceeds the whole 256-byte buffer. It is dropped without touching the text,
// and smaller messages after it are still written in full.
TEST(EngineLogTest, PrintfNeverRunsPastTheBufferEnd) {
  EngineLog log;
  ASSERT_EQ(log.Init(256), 0);
  log.Write("start\n");
  std::string huge = Repeat('H', 10000);
  log.Printf("%s%s", huge.c_str(), huge.c_str());
  EXPECT_EQ(log.Text(), "start\n");
  // A message longer than any before but small enough still fits, then logging goes on.
  std::string mid = Repeat('m', 150);
  log.Printf("%s\n", mid.c_str());
  log.Printf("%d\n", 42);
  EXPECT_EQ(log.Text(), "start\n" + mid + "\n42\n");
  // Far past the end many times over: the text stays within the buffer and breaks.
  for (int i = 0; i < 100; ++i) log.Printf("%d\n", i);
  // After 100 more lines, used stays below 256 - 3. A marker in the text shows the log wrapped
  // instead of stopping.
  EXPECT_LT(log.used(), 256u - 3);
  EXPECT_NE(log.Text().find("<<<<<LOG BREAK>>>>>"), std::string::npos);
}

// Init(0) picks kDefaultLogSize. BeginTest empties the log before the banner, so the text is the
// banner alone. GetText also pins reportEnd at used, which the next checks confirm.
TEST(EngineLogTest, ReportMarksSelectTheAuditText) {
  EngineLog log;
  ASSERT_EQ(log.Init(0), 0);
  EXPECT_EQ(log.size(), kDefaultLogSize);
  ASSERT_EQ(log.BeginTest("Speed Test", "VarnABC", "0 days, 0 hours, 1 mins", "V3.0.0.36"), 0);
  const std::string banner =
      "\nSpeed Test\nVarnABC run time is 0 days, 0 hours, 1 mins\nAPI version is V3.0.0.36\n";
  EXPECT_EQ(log.Text(), banner);
  log.Write("one\n");
  std::string text;
  ASSERT_EQ(log.GetText(&text), 0);
  EXPECT_EQ(text, banner + "one\n");
  EXPECT_EQ(log.report_end(), log.used());

  // After a report is posted the next text starts at the end.
  log.MarkReportStart();
  // MarkReportStart moved reportStart to the end, so once GetText fixes reportEnd there too, the
  // section is empty and it answers -7.
  EXPECT_EQ(log.GetText(&text), -7);
  log.Write("two\n");
  log.MarkReportEnd();
  // This write lies past reportEnd, so ReadReportText sees only the 4 bytes "two\n".
  log.Write("three\n");
  char buf[64];
  size_t n = log.ReadReportText(0, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n), "two\n");
  // Offset 1 with max 2 copies bytes 1..2 of "two\n". Offsets 4 and 1000 are at or past the 4-byte
  // end, so both give 0.
  n = log.ReadReportText(1, buf, 2);
  EXPECT_EQ(std::string(buf, n), "wo");
  EXPECT_EQ(log.ReadReportText(4, buf, sizeof(buf)), 0u);
  EXPECT_EQ(log.ReadReportText(1000, buf, sizeof(buf)), 0u);
  // GetText moves reportEnd to the current end, so the section now takes in "three\n" too.
  ASSERT_EQ(log.GetText(&text), 0);
  EXPECT_EQ(text, "two\nthree\n");
}

// A 400-byte log keeps 300 bytes on a break, below the reportStart set at 350. The 30-byte write
// fails 30 < 400 - 390 - 3, so the log breaks. Both marks must land inside the shorter text, and
// GetText then returns only the 30 bytes after the marker.
TEST(EngineLogTest, BreakPullsReportMarksBackIntoTheText) {
  EngineLog log;
  ASSERT_EQ(log.Init(400), 0);
  log.Write(Repeat('a', 350));
  log.MarkReportStart();  // at 350, beyond the 300 that a break keeps
  log.Write(Repeat('b', 40));
  std::string text;
  ASSERT_EQ(log.GetText(&text), 0);
  EXPECT_EQ(text, Repeat('b', 40));
  log.Write(Repeat('c', 30));  // forces a break
  EXPECT_LE(log.report_start(), log.used());
  EXPECT_LE(log.report_end(), log.used());
  ASSERT_EQ(log.GetText(&text), 0);
  EXPECT_EQ(text, Repeat('c', 30));
}

// Start throws away the old text. The file is created empty and then receives every message, so
// its bytes equal the log text. The banner is a version line, an empty line, then the title.
TEST(EngineLogTest, StartWritesTheVersionBannerAndTheFile) {
  testing::TempDir dir;
  EngineLog log;
  ASSERT_EQ(log.Init(32000), 0);
  log.Write("old text\n");
  const std::string path = dir.File("engine.log");
  ASSERT_EQ(log.Start(0, "Varnaquil Remote Agent\n", path.c_str()), 0);
  std::string text = log.Text();
  EXPECT_EQ(text.rfind("Varnaquil API version=3.0.0.36 (Jun 13 2019)\n", 0), 0u) << text;
  // The notice is one line followed by an empty line, then the title.
  size_t first = text.find('\n');
  size_t second = text.find('\n', first + 1);
  EXPECT_EQ(text.substr(second, 2), "\n\n");
  EXPECT_EQ(text.substr(second + 2), "Varnaquil Remote Agent\n");
  EXPECT_EQ(testing::ReadFileBytes(path), text);
  log.Printf("line %d\n", 1);
  EXPECT_EQ(testing::ReadFileBytes(path), text + "line 1\n");

  // A failed SetFile returns -16 and leaves no file attached, so the first file stops growing as
  // well.
  EXPECT_EQ(log.SetFile(dir.File("no/such/dir/x.log").c_str()), -16);
  log.Write("not in the file\n");
  EXPECT_EQ(testing::ReadFileBytes(path), text + "line 1\n");
  // Start reports the file's error once its banner has been written.
  EXPECT_EQ(log.Start(0, nullptr, dir.File("no/such/dir/x.log").c_str()), -16);
}

// Echo copies a write to standard output only while it is on; the second write goes to the log
// alone.
TEST(EngineLogTest, EchoGoesToStandardOutput) {
  EngineLog log;
  ASSERT_EQ(log.Init(1000), 0);
  ::testing::internal::CaptureStdout();
  log.SetEcho(true);
  log.Write("echoed\n");
  log.SetEcho(false);
  log.Write("quiet\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "echoed\n");
}

// Eight threads alternate Printf and Write on a 1 MiB log, big enough that no break drops a line.
// Each of the 8000 lines must appear exactly once and whole, which needs each message appended as
// one unit under the mutex.
TEST(EngineLogTest, ConcurrentWritersLoseNoLine) {
  EngineLog log;
  ASSERT_EQ(log.Init(1 << 20), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          log.Printf("thread %d line %d\n", t, i);
        } else {
          log.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(log.Text());
  std::map<std::string, int> seen;
  std::string line;
  while (std::getline(in, line)) ++seen[line];
  // A torn or interleaved line adds a stray key or loses an expected one, so the distinct-line
  // count catches both.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(seen["thread " + std::to_string(t) + " line " + std::to_string(i)], 1);
    }
  }
}

// LogInit empties the process-wide log, so the text read back is only this test's. errno is set by
// hand to make the message fixed.
TEST(EngineLogTest, GlobalLogAndSystemError) {
  ASSERT_EQ(LogInit(4096), 0);
  errno = 2;
  LogSystemError("cannot create socket");
  std::string text;
  ASSERT_EQ(LogGetText(&text), 0);
  EXPECT_EQ(text, "cannot create socket: Error 2\n");
  // LogBeginTest fills in the serial, run time and version itself, so only the fixed parts of the
  // banner are checked.
  ASSERT_EQ(LogBeginTest("Title"), 0);
  ASSERT_EQ(LogGetText(&text), 0);
  EXPECT_EQ(text.rfind("\nTitle\nVarn", 0), 0u) << text;
  EXPECT_NE(text.find(" run time is "), std::string::npos);
  EXPECT_NE(text.find("API version is V3.0.0.36\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::engine
