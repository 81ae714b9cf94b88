/*
 * Runs the single-character command loop of an agent in a terminal, and opens pages in a browser.
 * RunCommandLoop prints the menu once. Then, while hooks.may_read says no, it waits on the wake
 * handle alone. Otherwise it waits on the input and the wake handle together, reads up to 64 bytes
 * and acts on each character in turn. An empty may_read counts as yes, an empty usage or status
 * hook prints nothing, and an empty open_page shows the address. OpenInBrowser can serve as the
 * open_page hook.
 */
#include "host/command_loop.h"

#include <cctype>
#include <cstdlib>

#include "platform/systemctl.h"
#include "platform/terminal.h"

namespace zorvi::host {
namespace {

// Flushed at once so each reply shows even when out is a file or pipe.
void Print(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

void OpenPage(std::FILE* out, const CommandLoopHooks& hooks, const std::string& address) {
  if (hooks.open_page && hooks.open_page(address)) {
    Print(out, "Opened " + address + "\n");
  } else {
    Print(out, "Open " + address + " in your browser\n");
  }
}

}  // namespace

bool OpenInBrowser(const std::string& address) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Neither an X11 nor a Wayland display is set, so xdg-open is not even tried.
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return false;
  }
  // Counts as opened only when xdg-open exits with code 0.
  return platform::RunCommand("xdg-open", {address}, 10000).exit_code == 0;
}

LoopEnd RunCommandLoop(int input_fd, platform::SocketHandle wake, std::FILE* out,
                       const CommandLoopHooks& hooks) {
  Print(out, std::string(kCommandsText) + kStatusCommandText);
  auto may_read = [&hooks] { return !hooks.may_read || hooks.may_read(); };
  for (;;) {
    if (!may_read()) {
      // Not even a wait on the input: what waits there is the shell's, and would wake this
      // loop at once, again and again.
      if (platform::WaitForInput(-1, wake, kMayReadCheckMs) == platform::InputWait::kWoken) {
        return LoopEnd::kWoken;
      }
      continue;
    }
    // No timeout: only input, a wake-up or a failure ends this wait.
    const platform::InputWait waited = platform::WaitForInput(input_fd, wake, -1);
    if (waited == platform::InputWait::kFailed) return LoopEnd::kInputEnded;
    if (waited == platform::InputWait::kWoken) return LoopEnd::kWoken;
    if (waited != platform::InputWait::kInput) continue;
    // The agent may have been sent to the background while it waited.
    if (!may_read()) continue;
    char buffer[64];
    platform::InputError error = platform::InputError::kNone;
    const long n = platform::ReadInput(input_fd, buffer, sizeof(buffer), &error);
    if (n < 0 && error == platform::InputError::kRetry) continue;
    // A background read (its stop signal ignored) fails: not the input's end.
    if (n < 0 && error == platform::InputError::kBackground && !may_read()) continue;
    // Zero bytes is the input's end, and any failure not skipped above ends the loop too.
    if (n <= 0) return LoopEnd::kInputEnded;
    // Bytes are handled in order, and 'q' returns at once, so the characters after it in the same
    // read are dropped.
    for (long i = 0; i < n; ++i) {
      // The cast to unsigned char keeps tolower defined for bytes above 127.
      switch (std::tolower(static_cast<unsigned char>(buffer[i]))) {
        case '?':
          if (hooks.usage) Print(out, hooks.usage());
          break;
        case 'b':
          OpenPage(out, hooks, kBindHelpAddress);
          break;
        case 's':
          OpenPage(out, hooks, kSupportAddress);
          break;
        case 't':
          if (hooks.status) Print(out, hooks.status());
          break;
        case 'q':
          return LoopEnd::kQuit;
        default:
          break;
      }
    }
  }
}

}  // namespace zorvi::host
