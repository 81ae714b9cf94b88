/*
 * Shows a run's progress on a stream and logs agent messages without breaking that line.
 * ProgressDisplay::OnMessage folds each agent event into a ProgressState. FormatProgressLine turns
 * the state into text, using ProgressBar and FormatMbps. StatusLine::Show then decides whether to
 * write it: kRedraw skips a line equal to the one on screen, and kLines skips a line whose step
 * key is unchanged. MessageLog calls Hide on the shared StatusLine before each log line, and Hide
 * clears drawn_, so the next Show draws the bar again below the log.
 */
#include "page/cli/progress_display.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace zorvi::pagecli {
namespace {

// "\r" returns to the first column and ESC[K erases to the end of the line; it comes before every
// redrawn line, and alone it erases the line.
constexpr char kEraseLine[] = "\r\x1b[K";
// A whole audit or result text is no use on one terminal line.
constexpr size_t kLogLineLimit = 300;

}  // namespace

// A null, empty or "dumb" TERM gives false.
bool TerminalCanRedraw(const char* term) {
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

void StatusLine::Show(const std::string& line, const std::string& step) {
  switch (style_) {
    case ProgressStyle::kNone:
      return;
    case ProgressStyle::kLines:
      // kLines compares step keys, not whole lines, so 52 % and then 58 % share the step "download
      // 50" and only the first is written.
      if (step == last_step_) return;
      last_step_ = step;
      out_ << line << '\n' << std::flush;
      return;
    case ProgressStyle::kRedraw:
      // drawn_ records the text on screen, so an identical line is not rewritten and Hide knows
      // whether anything needs erasing.
      if (line == drawn_) return;
      out_ << kEraseLine << line << std::flush;
      drawn_ = line;
      return;
  }
}

void StatusLine::Hide() {
  // Nothing drawn means nothing to erase; clearing drawn_ makes the next Show draw even an
  // unchanged line.
  if (style_ != ProgressStyle::kRedraw || drawn_.empty()) return;
  out_ << kEraseLine << std::flush;
  drawn_.clear();
}

std::string ProgressBar(int percent) {
  // Integer division rounds down: 52 gives 52*20/100 = 10 '#', 97 gives 19, and 250 is clamped to
  // 100 and gives 20.
  const int filled = std::clamp(percent, 0, 100) * kProgressBarWidth / 100;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(kProgressBarWidth - filled), '-') + "]";
}

std::string PercentStep(int percent) {
  // Keeps only the tens: 52 gives 50, 100 gives 100, and -3 is clamped to 0.
  return std::to_string(std::clamp(percent, 0, 100) / 10 * 10);
}

std::string FormatMbps(int64_t kbps, int decimals) {
  char buf[64];
  // printf rounds to the given decimals: 931400 gives 931.4, and 999 kbps gives 0.999, printed as
  // "1.0".
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, static_cast<double>(kbps) / 1000.0);
  return buf;
}

std::string FormatProgressLine(const ProgressState& s) {
  std::string line(DirectionName(s.direction));
  // A non-empty step replaces the bar, percent and rate entirely.
  if (!s.step.empty()) return line + "  " + s.step;
  const int percent = std::clamp(s.percent, 0, 100);
  char pct[16];
  // %3d right-aligns the percent, so 4 prints as "   4%" and the bar column stays in place.
  std::snprintf(pct, sizeof(pct), " %3d%%", percent);
  line += " " + ProgressBar(percent) + pct;
  // Only an absent rate is left out; a rate of 0 still prints "0.0 Mbit/s".
  if (s.kbps) line += "  " + FormatMbps(*s.kbps, 1) + " Mbit/s";
  return line;
}

void ProgressDisplay::OnMessage(const std::string& /*message*/, const AgentEvent& event) {
  switch (event.kind) {
    case EventKind::kStarted:
      state_.step = "starting";
      break;
    case EventKind::kInitialising:
      state_.step = "initialising";
      break;
    case EventKind::kConnecting:
      state_.step = "connecting to the test server";
      break;
    case EventKind::kWaitingForServer:
      state_.step = "waiting for the test server";
      break;
    case EventKind::kProgress:
      // Clearing the step switches the line from step text back to the bar.
      state_.step.clear();
      state_.percent = event.progress.percent;
      if (event.progress.direction) state_.direction = *event.progress.direction;
      // A progress message without a rate (the one at 100 %) keeps the last rate on screen.
      if (event.progress.kbps) state_.kbps = event.progress.kbps;
      break;
    case EventKind::kResult:
      if (event.result.direction_sent) state_.direction = event.result.direction;
      state_.step = event.result.more_follows ? "done" : "finishing";
      break;
    case EventKind::kNextDirection:
      // Resets percent and rate, so the upload does not start with the download's numbers.
      state_ = ProgressState{Direction::kUpload, "starting", 0, std::nullopt};
      break;
    case EventKind::kAudit:
      state_.step = "report";
      break;
    // Other events change neither the state nor the screen.
    default:
      return;
  }
  // The step key is the direction plus either the step text or the percent's tens, e.g. "download
  // 50".
  const std::string step = std::string(DirectionName(state_.direction)) + " " +
                           (state_.step.empty() ? PercentStep(state_.percent) : state_.step);
  line_.Show(FormatProgressLine(state_), step);
}

void MessageLog::OnMessage(const std::string& message, const AgentEvent& /*event*/) {
  // The redrawn line is erased first, so the log line does not start after the bar's text.
  if (line_ != nullptr) line_->Hide();
  // Example: a 1000-character message becomes its first 300 characters followed by "... (1000
  // characters)".
  std::string line = message.size() > kLogLineLimit
                         ? message.substr(0, kLogLineLimit) + "... (" +
                               std::to_string(message.size()) + " characters)"
                         : message;
  // An audit text runs over many lines; keep one message per line.
  std::replace(line.begin(), line.end(), '\n', ' ');
  out_ << "agent: " << line << '\n' << std::flush;
}

}  // namespace zorvi::pagecli
