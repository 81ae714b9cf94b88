/*
 * Thin POSIX wrappers for writing a file: create or truncate it, write every byte, fsync, rename
 * over a target and unlink. Each call reports success as a bool.
 */
#include "platform/file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zorvi::platform {

UniqueFd CreateFileForWriting(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

bool WriteFileBytes(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    // EINTR is retried. A zero-byte write counts as failure so the loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SyncFile(int fd) {
  return fsync(fd) == 0;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  // On POSIX, rename replaces an existing target in one step.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

}  // namespace zorvi::platform
