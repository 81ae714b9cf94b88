#include "platform/socket_startup.h"

#include <winsock2.h>

namespace zorvi::platform {

int SocketLibraryStartup(int major, int minor) {
  // Counted by WinSock: every start-up is matched by the process's end, not by a clean-up call.
  WSADATA data{};
  return WSAStartup(MAKEWORD(major, minor), &data);
}

}  // namespace zorvi::platform
