// The interactive command loop of an agent run in a terminal (without "nogui" and not under
// the service manager).
//
// It prints "\nCommands:\n q = quit\n s = support\n b = bind error help\n" and the one command
// this build adds (" t = status (listeners, connections, tests running)\n"), then reads
// characters, without regard to case: '?' prints the usage text, 'b' and 's' open the
// bind-error help and the support page in the default browser (or print their address when
// no browser can be opened), 't' prints the status, 'q' ends the loop asking the agent to
// stop. Other characters (the line ends among them) are ignored.
//
// The terminal is read only while the agent may read it (hooks.may_read: in the terminal's
// foreground). An agent started in the background of a shell ("zorvi &") shares the terminal
// with the shell: its input is the shell's, and a read from it would stop the whole process.
// While it may not read, the loop leaves the input alone, waits for the wake-up and asks again
// every kMayReadCheckMs; once the agent is brought to the foreground ("fg") it reads again.
//
// Ownership: the caller owns the descriptors and the output. Thread safety: runs on the thread
// that calls it; the hooks run there too. Failure: the end of the input ends the loop without
// a stop (the agent runs on in the background, as without a terminal).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "platform/socket_api.h"

namespace zorvi::host {

inline constexpr const char* kCommandsText =
    "\nCommands:\n q = quit\n s = support\n b = bind error help\n";
inline constexpr const char* kStatusCommandText =
    " t = status (listeners, connections, tests running)\n";
inline constexpr const char* kSupportAddress = "https://support.zorvi.app/agent/support";
inline constexpr const char* kBindHelpAddress = "https://support.zorvi.app/agent/bind-error";

inline constexpr int kMayReadCheckMs = 250;

struct CommandLoopHooks {
  // Whether the input may be read now (empty: always).
  std::function<bool()> may_read;
  std::function<std::string()> usage;
  std::function<std::string()> status;
  // Opens address in a browser; false when none could be opened.
  std::function<bool(const std::string& address)> open_page;
};

enum class LoopEnd { kQuit, kInputEnded, kWoken };

// Reads from input_fd until 'q', the end of the input, or wake (a platform::WakeEvent's handle;
// may be kInvalidSocket) becomes readable.
LoopEnd RunCommandLoop(int input_fd, platform::SocketHandle wake, std::FILE* out,
                       const CommandLoopHooks& hooks);

// Opens address with xdg-open when a display is there; false otherwise or when it failed.
bool OpenInBrowser(const std::string& address);

}  // namespace zorvi::host
