#include "platform/socket_startup.h"

#include <csignal>

namespace zorvi::platform {

int SocketLibraryStartup(int /*major*/, int /*minor*/) {
  // Sends use MSG_NOSIGNAL as well; ignoring SIGPIPE also covers writes made through
  // libraries (TLS) that do not pass that flag.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

}  // namespace zorvi::platform
