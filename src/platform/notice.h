// The start-up notice: tells the user that the agent now runs in the background; and the
// message that another copy runs already.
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
inline constexpr const char* kAlreadyRunningText = "Zorvi is already running";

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

// Tells the user that another copy of the agent runs: the line on standard error, and on
// Windows, where a desktop is visible, also a message box titled "Zorvi" (OK and Cancel) that
// stays until the user answers it: a program started from the desktop gets a console that
// closes with it, so the line alone is never read there. Returns once the user answered (at
// once without a box). Call from the main thread.
void TellAlreadyRunning();

}  // namespace zorvi::platform
