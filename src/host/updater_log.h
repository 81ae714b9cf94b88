// The self-updater's own log, "AppUpdaterLog.txt" in the program directory.
//
// Every message is formatted once and goes both to the file and to standard output. The first
// message of a log truncates the file; each message is then appended and flushed (one
// open-append-close, so other readers may look at the file at any time).
//
// Thread safety: any thread (one lock around the file). Failure: a file that cannot be
// written loses the line; standard output still gets it.
#pragma once

#include <string>

#include "base/printf_format.h"
#include "base/thread_annotations.h"

namespace zorvi::host {

inline constexpr const char* kUpdaterLogName = "AppUpdaterLog.txt";

class UpdaterLog {
 public:
  // directory: where the file lives; echo: also to standard output.
  explicit UpdaterLog(std::string directory, bool echo = true);

  void Printf(const char* format, ...) ZORVI_PRINTF_FORMAT(2, 3);

  std::string path() const { return path_; }

 private:
  const std::string path_;
  const bool echo_;
  Mutex mutex_;
  bool truncated_ GUARDED_BY(mutex_) = false;
};

}  // namespace zorvi::host
