// A UniqueFd on Windows holds a socket or a kernel handle. Both are kernel handles, which
// Windows keeps within 32 bits so that 32- and 64-bit processes can share them: an int holds
// either without loss (HandleToLong / LongToHandle).
#include "platform/unique_fd.h"

#include <windows.h>
#include <winsock2.h>

namespace zorvi::platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    const auto socket = static_cast<SOCKET>(static_cast<unsigned int>(fd_));
    // Not a socket (or no WinSock in this process): a handle of another kind.
    if (closesocket(socket) == SOCKET_ERROR) CloseHandle(LongToHandle(fd_));
  }
  fd_ = fd;
}

}  // namespace zorvi::platform
