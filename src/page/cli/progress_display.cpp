#include "page/cli/progress_display.h"

#include <algorithm>
#include <cstdio>

namespace zorvi::pagecli {
namespace {

constexpr char kEraseLine[] = "\r\x1b[K";
// A whole audit or result text is no use on one terminal line.
constexpr size_t kLogLineLimit = 300;

}  // namespace

std::string FormatMbps(int64_t kbps, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, static_cast<double>(kbps) / 1000.0);
  return buf;
}

std::string FormatProgressLine(const ProgressState& s) {
  std::string line(DirectionName(s.direction));
  if (!s.step.empty()) return line + "  " + s.step;
  const int percent = std::clamp(s.percent, 0, 100);
  const int filled = percent * kProgressBarWidth / 100;
  line += " [";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(kProgressBarWidth - filled), '-');
  char pct[16];
  std::snprintf(pct, sizeof(pct), "] %3d%%", percent);
  line += pct;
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
      state_ = ProgressState{Direction::kUpload, "starting", 0, std::nullopt};
      break;
    case EventKind::kAudit:
      state_.step = "report";
      break;
    default:
      return;
  }
  Draw();
}

void ProgressDisplay::Draw() {
  if (!enabled_) return;
  const std::string line = FormatProgressLine(state_);
  if (line == drawn_) return;
  out_ << kEraseLine << line << std::flush;
  drawn_ = line;
}

void ProgressDisplay::Hide() {
  if (!enabled_ || drawn_.empty()) return;
  out_ << kEraseLine << std::flush;
  drawn_.clear();
}

void ProgressDisplay::Finish() {
  Hide();
}

void MessageLog::OnMessage(const std::string& message, const AgentEvent& /*event*/) {
  if (progress_ != nullptr) progress_->Hide();
  std::string line = message.size() > kLogLineLimit
                         ? message.substr(0, kLogLineLimit) + "... (" +
                               std::to_string(message.size()) + " characters)"
                         : message;
  // An audit text runs over many lines; keep one message per line.
  std::replace(line.begin(), line.end(), '\n', ' ');
  out_ << "agent: " << line << '\n' << std::flush;
}

}  // namespace zorvi::pagecli
