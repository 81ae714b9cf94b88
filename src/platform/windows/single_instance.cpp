// The single-instance lock on Windows: the named mutex "Global\ZorviMutex" in the machine-wide
// namespace, so that every session, the service's included, sees the same one. The system
// releases it when the holder ends, however it ends. A lock file (ZORVI_LOCK_FILE) is a file
// opened with no sharing at all: a second open fails for as long as the first is held.
#include "platform/single_instance.h"

#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <map>

#include "base/thread_annotations.h"

namespace zorvi::platform {
namespace {

constexpr const char* kMutexName = "Global\\ZorviMutex";

// The lock's UniqueFd holds a C runtime descriptor. A file's handle becomes one; the runtime
// takes no mutex, so a mutex's lock holds a descriptor of NUL and the mutex is kept beside it,
// by that descriptor, until the lock goes.
Mutex g_mutexes_mutex;
std::map<int, HANDLE>* g_mutexes GUARDED_BY(g_mutexes_mutex) = nullptr;

int AsDescriptor(HANDLE file) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
  if (fd < 0) CloseHandle(file);
  return fd;
}

int KeepMutex(HANDLE mutex) {
  HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  const int fd =
      nul == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(nul), 0);
  if (fd < 0) {
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    CloseHandle(mutex);
    return -1;
  }
  MutexLock lock(&g_mutexes_mutex);
  if (g_mutexes == nullptr) g_mutexes = new std::map<int, HANDLE>;
  (*g_mutexes)[fd] = mutex;
  return fd;
}

void ReleaseMutexOf(int fd) {
  MutexLock lock(&g_mutexes_mutex);
  if (g_mutexes == nullptr) return;
  if (const auto it = g_mutexes->find(fd); it != g_mutexes->end()) {
    CloseHandle(it->second);
    g_mutexes->erase(it);
  }
}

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
  return KeepMutex(mutex);
}

int HeldFile(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : AsDescriptor(file);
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
  if (fd_.valid()) ReleaseMutexOf(fd_.get());
}

}  // namespace zorvi::platform
