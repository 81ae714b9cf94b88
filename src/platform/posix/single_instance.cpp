#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zorvi::platform {
namespace {

// Binds the abstract name (the '@' becomes the leading zero byte); the bound socket is the lock.
UniqueFd BindAbstractName(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() < 2 || name.size() > sizeof(address.sun_path)) return UniqueFd();
  std::memcpy(address.sun_path, name.data(), name.size());
  address.sun_path[0] = '\0';
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd LockFile(const std::string& path) {
  // 0666 so that a copy started by another user still finds (and respects) the same lock.
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid() && (errno == EACCES || errno == EPERM)) {
    // A file another user made (the umask took its write bits, or the sticky /tmp refuses
    // O_CREAT on a file of another owner) still serves: flock needs only a readable descriptor.
    fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!fd.valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

}  // namespace

std::string SingleInstanceLock::DefaultPath() {
  if (const char* env = std::getenv("ZORVI_LOCK_FILE"); env != nullptr && *env != '\0') return env;
  return kDefaultLockName;
}

SingleInstanceLock::SingleInstanceLock(std::string path) : path_(std::move(path)) {
  fd_ = !path_.empty() && path_[0] == '@' ? BindAbstractName(path_) : LockFile(path_);
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_.valid() && path_[0] != '@') flock(fd_.get(), LOCK_UN);
}

}  // namespace zorvi::platform
