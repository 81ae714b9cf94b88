#include "platform/terminal.h"

#include <signal.h>
#include <unistd.h>

namespace zorvi::platform {

bool InTerminalForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group > 0 && group == getpgrp();
}

void KeepRunningInBackground() {
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
}

}  // namespace zorvi::platform
