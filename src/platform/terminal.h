// The agent's terminal, for its interactive command loop.
//
// A process started in the background of a shell ("zorvi &") shares the terminal with the
// shell: a read from it stops the whole process (SIGTTIN) at the first key typed to the shell,
// and with "stty tostop" so does a write. The command loop therefore reads the terminal only
// while the agent is in its foreground, and KeepRunningInBackground makes a stray read fail
// instead of stopping the process.
//
// Thread safety: any thread. Failure: a descriptor that is no terminal is never in the
// foreground; WaitForInput and ReadInput say what went wrong in their answers.
#pragma once

#include <cstddef>

#include "platform/socket_api.h"

namespace zorvi::platform {

// The process's standard input.
inline constexpr int kStandardInput = 0;

// Whether fd is a terminal.
bool IsTerminal(int fd);

// The process group of this process is the foreground group of the terminal on fd.
bool InTerminalForeground(int fd);

// Ignores the terminal's stop signals for background reads and writes (SIGTTIN, SIGTTOU): such
// a read then fails at once and a write goes through. Process-wide; call before threads start.
void KeepRunningInBackground();

enum class InputWait {
  kInput,    // input_fd has something to read, or has ended
  kWoken,    // wake became readable (a WakeEvent's handle, wake_event.h)
  kNothing,  // the time passed, or a signal came first
  kFailed,   // the wait itself failed
};
// Waits until input_fd (negative: none) is readable, wake (kInvalidSocket: none) is readable,
// or timeout_ms passed (negative: no limit). With neither it just sleeps the time.
InputWait WaitForInput(int input_fd, SocketHandle wake, int timeout_ms);

enum class InputError {
  kNone,
  kRetry,       // a signal came first, or nothing was there after all: read again
  kBackground,  // a read from the background that the terminal refused (see above)
  kFailed,
};
// Reads what input_fd has: the bytes read (> 0), 0 at the input's end, -1 with *error saying
// why.
long ReadInput(int fd, void* buffer, size_t size, InputError* error);

}  // namespace zorvi::platform
