// The start-up notice: tells the user that the agent now runs in the background.
//
// There is no window on Linux: the notice is one line on standard output.
// Thread safety: call from the main thread.
#pragma once

namespace zorvi::platform {

inline constexpr const char* kNoticeText = "Zorvi is now running in the background";

// Prints the notice line.
void ShowNotice();

}  // namespace zorvi::platform
