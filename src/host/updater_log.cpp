/*
 * Writes the self-updater's log: each message is formatted once, then the file is reopened under
 * the mutex, truncated ("wb") on the first successful open and appended ("ab") afterwards, and the
 * text is optionally echoed to standard output.
 */
#include "host/updater_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace zorvi::host {

UpdaterLog::UpdaterLog(std::string directory, bool echo)
    : path_(std::move(directory) + "/" + kUpdaterLogName), echo_(echo) {}

void UpdaterLog::Printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n <= 0) return;
  // vsnprintf returns the length the whole message would have had, so a 1500-byte message gives n
  // = 1500 while text holds only 1023 bytes and the terminator; length is clamped to 1023.
  const size_t length = std::min(static_cast<size_t>(n), sizeof(text) - 1);
  MutexLock lock(&mutex_);
  if (FILE* f = std::fopen(path_.c_str(), truncated_ ? "ab" : "wb")) {
    truncated_ = true;
    std::fwrite(text, 1, length, f);
    std::fflush(f);
    std::fclose(f);
  }
  if (echo_) {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
  }
}

}  // namespace zorvi::host
