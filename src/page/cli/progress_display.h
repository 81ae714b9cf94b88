// How zorvi-page shows a run's progress on standard error, in one of three styles:
//   kRedraw  one line redrawn in place ("\r" and erase to the end of the line), only on a
//            terminal that can do it;
//   kLines   plain lines without any cursor movement, one per step of the run (a change of
//            step, or of the percent's tens), for logs, pipes and TERM=dumb;
//   kNone    nothing (--no-progress).
// StatusLine is that line for every kind of test; ProgressDisplay is the speed family's, e.g.
//   download [##########----------]  52%  931.4 Mbit/s
// Before the transfer starts the line names the step instead ("download  connecting").
//
// Also MessageLog, which writes every agent message on its own line (for --verbose).
//
// Ownership: each borrows its stream, which must outlive it. Thread safety: one thread (the
// session's). Failures: stream errors are the stream's.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "page/cli/page_session.h"
#include "page/cli/speed_result.h"

namespace zorvi::pagecli {

enum class ProgressStyle { kNone, kLines, kRedraw };

// True when a terminal of this TERM can redraw a line: TERM set, and not "dumb".
bool TerminalCanRedraw(const char* term);

class StatusLine {
 public:
  StatusLine(std::ostream& out, ProgressStyle style) : out_(out), style_(style) {}
  ~StatusLine() { Finish(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Shows line. step names the step of the run it belongs to: kLines writes a line only when
  // the step changes, so that a log gets one line per step instead of one per message.
  void Show(const std::string& line, const std::string& step);
  // Takes a redrawn line away before something else is written to the same stream; the next
  // Show draws it again.
  void Hide();
  // Erases a redrawn line, so that what is printed next starts clean. Idempotent.
  void Finish() { Hide(); }
  ProgressStyle style() const { return style_; }

 private:
  std::ostream& out_;
  const ProgressStyle style_;
  std::string drawn_;      // kRedraw: the line on the screen; empty when none
  std::string last_step_;  // kLines: the step of the last line written
};

// "[#####---------------]" for a percent (clamped to 0..100), kProgressBarWidth wide inside.
inline constexpr int kProgressBarWidth = 20;
std::string ProgressBar(int percent);
// The step of a percent for kLines: its tens ("50" for 52), "100" at the end.
std::string PercentStep(int percent);

struct ProgressState {
  Direction direction = Direction::kDownload;
  std::string step;  // shown instead of the bar while not empty
  int percent = 0;
  std::optional<int64_t> kbps;
};

// The line for a state, without "\r" or erasing.
std::string FormatProgressLine(const ProgressState& state);

// Kbps as Mbit/s with the given number of decimals: 931400 → "931.4" (1 decimal).
std::string FormatMbps(int64_t kbps, int decimals);

class ProgressDisplay : public RunObserver {
 public:
  ProgressDisplay(std::ostream& out, ProgressStyle style) : line_(out, style) {}
  // enabled false: draws nothing; true: redraws in place.
  ProgressDisplay(std::ostream& out, bool enabled)
      : ProgressDisplay(out, enabled ? ProgressStyle::kRedraw : ProgressStyle::kNone) {}
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void OnMessage(const std::string& message, const AgentEvent& event) override;
  // Erases the line, so that what is printed next starts clean. Idempotent.
  void Finish() { line_.Finish(); }
  // Takes the line away before something else is written to the same terminal; the next
  // message draws it again.
  void Hide() { line_.Hide(); }

  const ProgressState& state() const { return state_; }
  StatusLine& line() { return line_; }

 private:
  StatusLine line_;
  ProgressState state_;
};

class MessageLog : public RunObserver {
 public:
  // progress: a display to hide before each line, or null.
  MessageLog(std::ostream& out, ProgressDisplay* progress)
      : out_(out), line_(progress != nullptr ? &progress->line() : nullptr) {}
  // line: the status line to hide before each line.
  MessageLog(std::ostream& out, StatusLine& line) : out_(out), line_(&line) {}
  void OnMessage(const std::string& message, const AgentEvent& event) override;

 private:
  std::ostream& out_;
  StatusLine* line_;
};

}  // namespace zorvi::pagecli
