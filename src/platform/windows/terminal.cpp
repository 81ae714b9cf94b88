// The console on Windows: no foreground process group and no stop signals (a program reads its
// console whenever it has one), and a console or pipe cannot be waited on beside sockets, so
// WaitForInput looks at both in turns of kInputCheckMs.
#include "platform/terminal.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>

namespace zorvi::platform {
namespace {

constexpr int kInputCheckMs = 20;

// Whether a read of fd would find something (or the input's end) now.
bool InputReady(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return true;  // the read then says what is wrong
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR: {
      // A console: a key press waits among its events (mouse and focus events do not count,
      // but they are taken off so that they do not keep the console signalled).
      INPUT_RECORD record;
      DWORD count = 0;
      while (PeekConsoleInputA(handle, &record, 1, &count) && count == 1) {
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return true;
        ReadConsoleInputA(handle, &record, 1, &count);
      }
      return false;
    }
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      // A pipe whose writer has gone fails here: its end is there to read.
      if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return true;
      return available > 0;
    }
    default:
      return true;  // a file is always readable
  }
}

}  // namespace

bool IsTerminal(int fd) {
  return _isatty(fd) != 0;
}

bool InTerminalForeground(int fd) {
  return IsTerminal(fd);
}

void KeepRunningInBackground() {}

InputWait WaitForInput(int input_fd, SocketHandle wake, int timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (input_fd >= 0 && InputReady(input_fd)) return InputWait::kInput;
    int slice = kInputCheckMs;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return InputWait::kNothing;
      slice = static_cast<int>(std::min<int64_t>(left, kInputCheckMs));
    }
    if (IsValidSocket(wake)) {
      PollEntry entry{wake, kPollIn, 0};
      const int ready = PollSockets(&entry, 1, slice);
      if (ready < 0) return InputWait::kFailed;
      if (ready > 0 && (entry.revents & kPollIn) != 0) return InputWait::kWoken;
    } else {
      Sleep(static_cast<DWORD>(slice));
    }
  }
}

long ReadInput(int fd, void* buffer, size_t size, InputError* error) {
  const int n = _read(fd, buffer, static_cast<unsigned int>(std::min<size_t>(size, 1u << 30)));
  *error = n >= 0 ? InputError::kNone : InputError::kFailed;
  return n;
}

}  // namespace zorvi::platform
