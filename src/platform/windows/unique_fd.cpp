// A UniqueFd on Windows holds a C runtime descriptor: a file's (file_output.h), or a kernel
// object's made one with _open_osfhandle (single_instance.cpp). Sockets have UniqueSocket.
#include "platform/unique_fd.h"

#include <io.h>

namespace zorvi::platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) _close(fd_);
  fd_ = fd;
}

}  // namespace zorvi::platform
