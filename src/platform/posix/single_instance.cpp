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
  UniqueFd fd(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  fd_ = std::move(fd);
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_.valid()) flock(fd_.get(), LOCK_UN);
}

}  // namespace zorvi::platform
