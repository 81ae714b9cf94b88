// The engine log: one process-wide text buffer that every engine step writes to.
//
// Its text between two marks (reportStart .. reportEnd) is the console section of the next
// report and the audit text sent to the page. When the buffer fills, the first three quarters
// are kept, "\n\n<<<<<LOG BREAK>>>>>\n\n" is written after them and logging goes on.
//
// Ownership: EngineLog owns its buffer. The free functions below act on the one process-wide
// instance (GlobalEngineLog); tests may build their own instances.
// Thread safety: every member takes the log's mutex, including the echo to standard output and
// the append to the log file, so any thread may call any member.
// Failure: with no buffer nothing is written anywhere; a message that cannot fit even after a
// log break is dropped silently.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/printf_format.h"
#include "base/thread_annotations.h"

namespace zorvi::engine {

inline constexpr size_t kDefaultLogSize = 32768;
inline constexpr std::string_view kLogBreak = "\n\n<<<<<LOG BREAK>>>>>\n\n";

class EngineLog {
 public:
  EngineLog() = default;
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // (Re)allocates the buffer, emptying the log; 0 means kDefaultLogSize. -4 when allocation fails.
  int Init(size_t size);
  // SetFile(path), then the version banner (sets echo, empties the log). Returns the banner's
  // error (-4 without a buffer), else the file's.
  int Start(int echo, const char* title, const char* path);
  // Null or empty: no file. Otherwise creates the file empty and appends every later message to
  // it. -16 when it cannot be created.
  int SetFile(const char* path) EXCLUDES(mutex_);
  // Empties the log, moves reportStart to the start and writes the test banner. -4 without a
  // buffer.
  int BeginTest(std::string_view title, std::string_view serial, std::string_view uptime,
                std::string_view version);

  void Printf(const char* format, ...) ZORVI_PRINTF_FORMAT(2, 3);
  void VPrintf(const char* format, va_list args);
  // Writes text as it is; returns the bytes written, 0 when dropped.
  size_t Write(std::string_view text);

  // Fixes reportEnd at the current end and copies reportStart..reportEnd; -7 when empty.
  int GetText(std::string* out);
  // Copies up to max bytes of reportStart..reportEnd from offset; the count, 0 at the end.
  size_t ReadReportText(size_t offset, char* buffer, size_t max);
  void MarkReportEnd();
  void MarkReportStart();

  void SetEcho(bool echo);

  // Introspection for tests and diagnostics.
  std::string Text() const;
  size_t size() const;
  size_t used() const;
  size_t longest() const;
  size_t report_start() const;
  size_t report_end() const;

 private:
  bool EnsureRoomLocked(size_t n) REQUIRES(mutex_);
  void CommitLocked(size_t n) REQUIRES(mutex_);
  size_t WriteLocked(std::string_view text) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::vector<char> buffer_ GUARDED_BY(mutex_);  // empty until Init
  size_t used_ GUARDED_BY(mutex_) = 0;
  size_t report_start_ GUARDED_BY(mutex_) = 0;
  size_t report_end_ GUARDED_BY(mutex_) = 0;
  size_t longest_ GUARDED_BY(mutex_) = 0;
  bool echo_ GUARDED_BY(mutex_) = false;
  std::string file_path_ GUARDED_BY(mutex_);
};

// The process-wide log.
EngineLog& GlobalEngineLog();

// The engine's log calls, on the process-wide log.
int LogInit(size_t size);
int LogStart(int echo, const char* title, const char* path);
int LogSetFile(const char* path);
// Writes the test banner with the serial number, the engine run time and the version text.
int LogBeginTest(std::string_view title);
void LogPrintf(const char* format, ...) ZORVI_PRINTF_FORMAT(1, 2);
size_t LogWrite(std::string_view text);
int LogGetText(std::string* out);
size_t LogReadReportText(size_t offset, char* buffer, size_t max);
void LogMarkReportEnd();
void LogMarkReportStart();

// Writes "%s: Error %d\n" with the text and the calling thread's last system error (errno).
void LogSystemError(const char* text);

}  // namespace zorvi::engine
