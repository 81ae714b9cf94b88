// The progress bar on standard error: one line, redrawn in place ("\r" and erase to the end of
// the line), with the direction, the percent and the current rate, e.g.
//   download [##########----------]  52%  931.4 Mbit/s
// Before the transfer starts the line names the step instead ("download  connecting").
//
// Also MessageLog, which writes every agent message on its own line (for --verbose).
//
// Ownership: both borrow their stream, which must outlive them. Thread safety: one thread (the
// session's). Failures: stream errors are the stream's.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "page/cli/page_session.h"
#include "page/cli/speed_result.h"

namespace zorvi::pagecli {

struct ProgressState {
  Direction direction = Direction::kDownload;
  std::string step;  // shown instead of the bar while not empty
  int percent = 0;
  std::optional<int64_t> kbps;
};

inline constexpr int kProgressBarWidth = 20;

// The line for a state, without "\r" or erasing.
std::string FormatProgressLine(const ProgressState& state);

// Kbps as Mbit/s with the given number of decimals: 931400 → "931.4" (1 decimal).
std::string FormatMbps(int64_t kbps, int decimals);

class ProgressDisplay : public RunObserver {
 public:
  // enabled false: draws nothing (standard error is not a terminal, or --no-progress).
  ProgressDisplay(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}
  ~ProgressDisplay() override { Finish(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void OnMessage(const std::string& message, const AgentEvent& event) override;
  // Erases the line, so that what is printed next starts clean. Idempotent.
  void Finish();
  // Takes the line away before something else is written to the same terminal; the next
  // message draws it again.
  void Hide();

  const ProgressState& state() const { return state_; }

 private:
  void Draw();

  std::ostream& out_;
  const bool enabled_;
  ProgressState state_;
  std::string drawn_;  // the line on the screen; empty when none
};

class MessageLog : public RunObserver {
 public:
  // progress: a display to hide before each line, or null.
  MessageLog(std::ostream& out, ProgressDisplay* progress) : out_(out), progress_(progress) {}
  void OnMessage(const std::string& message, const AgentEvent& event) override;

 private:
  std::ostream& out_;
  ProgressDisplay* progress_;
};

}  // namespace zorvi::pagecli
