#include <cstdio>

#include "platform/notice.h"

namespace zorvi::platform {

// The line alone: here the agent is started from a terminal or by the service manager.
void TellAlreadyRunning() {
  std::fprintf(stderr, "%s\n", kAlreadyRunningText);
}

}  // namespace zorvi::platform
