#include "host/command_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/systemctl.h"

namespace zorvi::host {
namespace {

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
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return false;
  }
  return platform::RunCommand("xdg-open", {address}, 10000).exit_code == 0;
}

LoopEnd RunCommandLoop(int input_fd, int wake_fd, std::FILE* out, const CommandLoopHooks& hooks) {
  Print(out, std::string(kCommandsText) + kStatusCommandText);
  pollfd fds[2] = {{input_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  auto may_read = [&hooks] { return !hooks.may_read || hooks.may_read(); };
  for (;;) {
    if (!may_read()) {
      // Not even a poll of the input: what waits there is the shell's, and would wake this
      // loop at once, again and again.
      pollfd wake = {wake_fd, POLLIN, 0};
      const int woken = poll(&wake, wake_fd >= 0 ? 1 : 0, kMayReadCheckMs);
      if (woken > 0 && (wake.revents & POLLIN) != 0) return LoopEnd::kWoken;
      continue;
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return LoopEnd::kInputEnded;
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return LoopEnd::kWoken;
    if (fds[0].revents == 0) continue;
    // The agent may have been sent to the background while it waited.
    if (!may_read()) continue;
    char buffer[64];
    const ssize_t n = read(input_fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A background read (its stop signal ignored) fails with EIO: not the input's end.
    if (n < 0 && errno == EIO && !may_read()) continue;
    if (n <= 0) return LoopEnd::kInputEnded;
    for (ssize_t i = 0; i < n; ++i) {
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
