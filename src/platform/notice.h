// The start-up notice: tells the user that the agent now runs in the background.
//
// With a display (DISPLAY names an X server that answers), a small window of 400 x 100 titled
// "Zorvi" (class "Zorviapp") shows the notice text at (5, 5) and hides itself after three
// seconds, or at once when the user closes it; the process runs on. Without a display the
// notice is one line on standard output.
//
// Ownership: ShowNotice returns the owner of the window and its thread; dropping it takes the
// window down at once and joins the thread. Thread safety: call from one thread (the main
// thread). Failure: a display that cannot be opened, or that goes away while the window shows,
// never ends the process: the notice then falls back to (or simply stops at) the line.
#pragma once

#include <memory>

namespace zorvi::platform {

inline constexpr const char* kNoticeText = "Zorvi is now running in the background";
inline constexpr const char* kNoticeTitle = "Zorvi";
inline constexpr const char* kNoticeClass = "Zorviapp";
inline constexpr int kNoticeWidth = 400;
inline constexpr int kNoticeHeight = 100;
inline constexpr int kNoticeShowMs = 3000;

class Notice {
 public:
  virtual ~Notice() = default;
  // True while the window is shown (false for the line, and after the window hid).
  virtual bool showing() const = 0;
};

// Shows the window when a display is there, else prints the line. Never null.
std::unique_ptr<Notice> ShowNotice();

// Prints the notice line.
void PrintNoticeLine();

}  // namespace zorvi::platform
