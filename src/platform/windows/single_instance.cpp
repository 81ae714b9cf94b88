// The single-instance lock on Windows: the named mutex "Global\ZorviMutex" in the machine-wide
// namespace, so that every session, the service's included, sees the same one. The system
// releases it when the holder ends, however it ends. A lock file (ZORVI_LOCK_FILE) is a file
// opened with no sharing at all: a second open fails for as long as the first is held.
#include "platform/single_instance.h"

#include <windows.h>

#include <cstdlib>

namespace zorvi::platform {
namespace {

constexpr const char* kMutexName = "Global\\ZorviMutex";

int HeldMutex(const std::string& name) {
  // "@zorvi-instance" is the agent's own lock; another '@' name (a test's) gets a mutex of its
  // own in the same namespace.
  const std::string object =
      name == SingleInstanceLock::kDefaultLockName ? kMutexName : "Global\\" + name.substr(1);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, object.c_str());
  if (mutex == nullptr) return -1;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return -1;
  }
  return HandleToLong(mutex);
}

int HeldFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : HandleToLong(file);
}

}  // namespace

std::string SingleInstanceLock::DefaultPath() {
  if (const char* env = std::getenv("ZORVI_LOCK_FILE"); env != nullptr && *env != '\0') return env;
  return kDefaultLockName;
}

SingleInstanceLock::SingleInstanceLock(std::string path) : path_(std::move(path)) {
  if (path_.size() >= 2 && path_[0] == '@') {
    fd_.Reset(HeldMutex(path_));
  } else if (!path_.empty()) {
    fd_.Reset(HeldFile(path_));
  }
}

SingleInstanceLock::~SingleInstanceLock() {
  // A handle, not a socket: closed here rather than by UniqueFd's socket-first close.
  if (fd_.valid()) CloseHandle(LongToHandle(fd_.Release()));
}

}  // namespace zorvi::platform
