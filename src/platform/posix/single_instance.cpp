#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace zorvi::platform {

std::string SingleInstanceLock::DefaultPath() {
  if (const char* env = std::getenv("ZORVI_LOCK_FILE"); env != nullptr && *env != '\0') return env;
  return "/tmp/zorvi-instance.lock";
}

SingleInstanceLock::SingleInstanceLock(std::string path) : path_(std::move(path)) {
  // 0666 so that a copy started by another user still finds (and respects) the same lock.
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
}

}  // namespace zorvi::platform
