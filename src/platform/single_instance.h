// Machine-wide single-instance lock.
//
// By default an abstract Unix socket name, "@zorvi-instance", bound by the holder: one name for
// the whole machine (its network namespace), whatever user, private /tmp or read-only file
// system a copy runs with, so a copy started by hand sees the one that the service manager
// runs. The kernel releases the name when the holder ends, even when it is killed.
// ZORVI_LOCK_FILE names a lock file instead (tests that run several agents at once give each
// its own): then the lock is an exclusive, non-blocking flock on that file.
//
// Thread safety: one object per process, used by the main thread.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace zorvi::platform {

class SingleInstanceLock {
 public:
  // Tries to take the lock at once; see held(). A path that begins with '@' is an abstract
  // socket name, anything else a lock file.
  explicit SingleInstanceLock(std::string path = DefaultPath());
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // False when another process holds the lock or the file cannot be opened.
  bool held() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // ZORVI_LOCK_FILE when set, else kDefaultLockName.
  static std::string DefaultPath();
  static constexpr const char* kDefaultLockName = "@zorvi-instance";

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace zorvi::platform
