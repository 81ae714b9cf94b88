/*
 * Terminal helpers for a process that may run in the background: foreground checks, ignoring
 * SIGTTIN and SIGTTOU, waiting on input and a wake handle together, and reads whose errors are
 * sorted into retry, background and failure.
 */
#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zorvi::platform {

bool InTerminalForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  // tcgetpgrp gives -1 when fd is no terminal, which yields false.
  return group > 0 && group == getpgrp();
}

void KeepRunningInBackground() {
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
}

bool IsTerminal(int fd) {
  return isatty(fd) == 1;
}

InputWait WaitForInput(int input_fd, SocketHandle wake, int timeout_ms) {
  pollfd fds[2];
  nfds_t count = 0;
  int input = -1;
  int woken = -1;
  if (input_fd >= 0) {
    input = static_cast<int>(count);
    fds[count++] = {input_fd, POLLIN, 0};
  }
  if (wake >= 0) {
    woken = static_cast<int>(count);
    fds[count++] = {wake, POLLIN, 0};
  }
  const int rc = poll(fds, count, timeout_ms);
  if (rc < 0) return errno == EINTR ? InputWait::kNothing : InputWait::kFailed;
  if (rc == 0) return InputWait::kNothing;
  // The wake handle is checked first, so a wake-up wins when both are ready.
  if (woken >= 0 && (fds[woken].revents & POLLIN) != 0) return InputWait::kWoken;
  // Any revents on the input, hang-up or error included, counts as input so that the following
  // read reports it.
  if (input >= 0 && fds[input].revents != 0) return InputWait::kInput;
  return InputWait::kNothing;
}

long ReadInput(int fd, void* buffer, size_t size, InputError* error) {
  const ssize_t n = read(fd, buffer, size);
  *error = InputError::kNone;
  if (n >= 0) return static_cast<long>(n);
  if (errno == EINTR || errno == EAGAIN) {
    *error = InputError::kRetry;
  } else if (errno == EIO) {
    *error = InputError::kBackground;
  } else {
    *error = InputError::kFailed;
  }
  return -1;
}

}  // namespace zorvi::platform
