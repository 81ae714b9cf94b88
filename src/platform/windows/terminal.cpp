// A Windows console has no foreground process group and no stop signals: a program reads its
// console whenever it has one.
#include "platform/terminal.h"

#include <io.h>

namespace zorvi::platform {

bool InTerminalForeground(int fd) {
  return _isatty(fd) != 0;
}

void KeepRunningInBackground() {}

}  // namespace zorvi::platform
