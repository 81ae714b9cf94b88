// Machine-wide single-instance lock.
//
// An exclusive, non-blocking flock on a well-known lock file: only one process holds it at a
// time, and the kernel releases it when the holder ends, even when it is killed. The file is
// /tmp/zorvi-instance.lock unless ZORVI_LOCK_FILE names another (tests that run several agents
// at once give each its own).
//
// Thread safety: one object per process, used by the main thread.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace zorvi::platform {

class SingleInstanceLock {
 public:
  // Tries to take the lock at once; see held().
  explicit SingleInstanceLock(std::string path = DefaultPath());
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // False when another process holds the lock or the file cannot be opened.
  bool held() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  static std::string DefaultPath();

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace zorvi::platform
