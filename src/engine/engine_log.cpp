/*
 * Keeps a fixed-size, mutex-guarded text log in memory, zero-terminated after the written text.
 * When a message would not fit, the log keeps its first three quarters, appends a break marker and
 * continues there, dropping the newer text past that point. Each committed message is also echoed
 * to stdout when echo is on and appended to the file set by SetFile. A report window
 * (report_start_, report_end_) marks the part that GetText and ReadReportText hand out. Init must
 * give the buffer a size first; until then every write is a no-op and Start and BeginTest return
 * -4.
 */
#include "engine/engine_log.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/engine_config.h"
#include "engine/engine_version.h"
#include "engine/run_time.h"
#include "platform/socket_api.h"

namespace zorvi::engine {
namespace {

// The room check asks for n bytes with 3 to spare: one for the terminating zero that is kept
// after the text, two of slack.
bool HasRoom(size_t size, size_t used, size_t n) {
  // Example: size 100, used 90: n 6 fits since 99 < 100, n 7 does not.
  return n + used + 3 < size;
}

constexpr const char* kNotice = "Network test engine of the Zorvi agent.\n";

}  // namespace

int EngineLog::Init(size_t size) {
  if (size == 0) size = kDefaultLogSize;
  MutexLock lock(&mutex_);
  std::vector<char> fresh;
  try {
    fresh.assign(size, '\0');
  } catch (const std::bad_alloc&) {
    return -4;
  }
  buffer_.swap(fresh);
  used_ = report_start_ = report_end_ = 0;
  return 0;
}

bool EngineLog::EnsureRoomLocked(size_t n) {
  const size_t size = buffer_.size();
  if (HasRoom(size, used_, n)) return true;
  // A message that would not fit even behind a fresh break is refused before anything is cut:
  // breaking would only lose text.
  const size_t keep = size * 3 / 4;
  // Example: size 65536 keeps 49152 bytes; the break is written there and the check reruns from
  // that new fill level.
  if (!HasRoom(size, keep + kLogBreak.size(), n)) return false;
  // Here used_ > keep + break length, so the cut never exposes bytes that were not written.
  used_ = keep;
  std::memcpy(buffer_.data() + used_, kLogBreak.data(), kLogBreak.size());
  used_ += kLogBreak.size();
  buffer_[used_] = '\0';
  // Report marks past the cut are pulled back so they never point at dropped text.
  if (report_start_ > used_) report_start_ = used_;
  if (report_end_ > used_) report_end_ = used_;
  return HasRoom(size, used_, n);
}

void EngineLog::CommitLocked(size_t n) {
  const char* text = buffer_.data() + used_;
  if (echo_) {
    std::fwrite(text, 1, n, stdout);
    std::fflush(stdout);
  }
  if (!file_path_.empty()) {
    if (FILE* f = std::fopen(file_path_.c_str(), "ab")) {
      std::fwrite(text, 1, n, f);
      std::fclose(f);
    }
  }
  // longest_ feeds the room estimate in VPrintf.
  if (n > longest_) longest_ = n;
  used_ += n;
  // The spare bytes reserved by HasRoom guarantee this index is in range.
  buffer_[used_] = '\0';
}

size_t EngineLog::WriteLocked(std::string_view text) {
  // A write is either whole or nothing; 0 means empty buffer, empty text, or no room even after a
  // break.
  if (buffer_.empty() || text.empty()) return 0;
  if (!EnsureRoomLocked(text.size())) return 0;
  std::memcpy(buffer_.data() + used_, text.data(), text.size());
  CommitLocked(text.size());
  return text.size();
}

size_t EngineLog::Write(std::string_view text) {
  MutexLock lock(&mutex_);
  return WriteLocked(text);
}

void EngineLog::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintf(format, args);
  va_end(args);
}

void EngineLog::VPrintf(const char* format, va_list args) {
  MutexLock lock(&mutex_);
  if (buffer_.empty()) return;
  va_list measure;
  va_copy(measure, args);
  // The copy is consumed by the measuring call; args stays usable for the real write below.
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // Also returns on a formatting error, which vsnprintf reports as a negative length.
  if (n <= 0) return;
  // The room asked for is the longest message so far plus 200 (this decides when the break
  // comes); the exact length is then checked as well, so a message longer than any before
  // still never runs past the buffer end.
  EnsureRoomLocked(longest_ + 200);
  if (!EnsureRoomLocked(static_cast<size_t>(n))) return;
  // Writes n characters plus the terminator, which the room check has already allowed for.
  std::vsnprintf(buffer_.data() + used_, buffer_.size() - used_, format, args);
  CommitLocked(static_cast<size_t>(n));
}

int EngineLog::SetFile(const char* path) {
  MutexLock lock(&mutex_);
  file_path_.clear();
  // A null or empty path turns file output off and succeeds.
  if (path == nullptr || *path == '\0') return 0;
  // Opening in "wb" truncates the file and tests that it can be created; later writes append.
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return -16;
  std::fclose(f);
  file_path_ = path;
  return 0;
}

int EngineLog::Start(int echo, const char* title, const char* path) {
  // SetFile takes the lock itself, so it runs before this lock is taken; its error is returned
  // only after the banner is written.
  int file_error = SetFile(path);
  MutexLock lock(&mutex_);
  echo_ = echo != 0;
  if (buffer_.empty()) return -4;
  used_ = report_start_ = report_end_ = 0;
  buffer_[0] = '\0';
  char banner[128];
  // Four 8-bit fields from high to low: 0x01020304 prints as 1.2.3.4.
  std::snprintf(banner, sizeof(banner), "Varnaquil API version=%d.%d.%d.%d (%s)\n",
                (kEngineVersion >> 24) & 0xFF, (kEngineVersion >> 16) & 0xFF,
                (kEngineVersion >> 8) & 0xFF, kEngineVersion & 0xFF, kEngineBuildDate);
  WriteLocked(banner);
  WriteLocked(kNotice);
  WriteLocked("\n");
  if (title != nullptr) WriteLocked(title);
  return file_error;
}

int EngineLog::BeginTest(std::string_view title, std::string_view serial, std::string_view uptime,
                         std::string_view version) {
  MutexLock lock(&mutex_);
  if (buffer_.empty()) return -4;
  // Starting a test clears the whole log, so each test's text begins with this header.
  used_ = report_start_ = report_end_ = 0;
  buffer_[0] = '\0';
  for (std::string_view piece :
       {std::string_view("\n"), title, std::string_view("\n"), serial,
        std::string_view(" run time is "), uptime, std::string_view("\n"),
        std::string_view("API version is "), version, std::string_view("\n")}) {
    // Empty pieces are skipped by WriteLocked.
    WriteLocked(piece);
  }
  return 0;
}

int EngineLog::GetText(std::string* out) {
  MutexLock lock(&mutex_);
  // The window is first extended to the current end, so the text covers everything written so far.
  report_end_ = used_;
  if (buffer_.empty() || report_end_ <= report_start_) {
    if (out != nullptr) out->clear();
    return -7;
  }
  if (out != nullptr) out->assign(buffer_.data() + report_start_, report_end_ - report_start_);
  return 0;
}

size_t EngineLog::ReadReportText(size_t offset, char* buffer, size_t max) {
  MutexLock lock(&mutex_);
  if (buffer_.empty() || buffer == nullptr) return 0;
  size_t begin = report_start_ + offset;
  // The offset is relative to report_start_; example: window 10 to 50, offset 30, max 64 copies
  // the 10 bytes from 40. No terminator is written.
  if (offset >= report_end_ - report_start_ || begin >= report_end_) return 0;
  size_t n = std::min(max, report_end_ - begin);
  std::memcpy(buffer, buffer_.data() + begin, n);
  return n;
}

void EngineLog::MarkReportEnd() {
  MutexLock lock(&mutex_);
  report_end_ = used_;
}

void EngineLog::MarkReportStart() {
  MutexLock lock(&mutex_);
  report_start_ = used_;
  // Keeps the window non-negative when the start moves past an old end.
  if (report_end_ < report_start_) report_end_ = report_start_;
}

void EngineLog::SetEcho(bool echo) {
  MutexLock lock(&mutex_);
  echo_ = echo;
}

std::string EngineLog::Text() const {
  MutexLock lock(&mutex_);
  return std::string(buffer_.data(), used_);
}
size_t EngineLog::size() const {
  MutexLock lock(&mutex_);
  return buffer_.size();
}
size_t EngineLog::used() const {
  MutexLock lock(&mutex_);
  return used_;
}
size_t EngineLog::longest() const {
  MutexLock lock(&mutex_);
  return longest_;
}
size_t EngineLog::report_start() const {
  MutexLock lock(&mutex_);
  return report_start_;
}
size_t EngineLog::report_end() const {
  MutexLock lock(&mutex_);
  return report_end_;
}

EngineLog& GlobalEngineLog() {
  static EngineLog* log = new EngineLog();  // never destroyed: worker threads may log at exit
  return *log;
}

int LogInit(size_t size) {
  return GlobalEngineLog().Init(size);
}
int LogStart(int echo, const char* title, const char* path) {
  return GlobalEngineLog().Start(echo, title, path);
}
int LogSetFile(const char* path) {
  return GlobalEngineLog().SetFile(path);
}

int LogBeginTest(std::string_view title) {
  return GlobalEngineLog().BeginTest(title, GetSerialNumber(), FormatUptime(),
                                     GetEngineVersionText());
}

void LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  GlobalEngineLog().VPrintf(format, args);
  va_end(args);
}

size_t LogWrite(std::string_view text) {
  return GlobalEngineLog().Write(text);
}
int LogGetText(std::string* out) {
  return GlobalEngineLog().GetText(out);
}
size_t LogReadReportText(size_t offset, char* buffer, size_t max) {
  return GlobalEngineLog().ReadReportText(offset, buffer, max);
}
void LogMarkReportEnd() {
  GlobalEngineLog().MarkReportEnd();
}
void LogMarkReportStart() {
  GlobalEngineLog().MarkReportStart();
}

void LogSystemError(const char* text) {
  // Read before formatting so the platform's last socket error code is not overwritten by the
  // logging call.
  int error = platform::LastSocketErrorCode();
  LogPrintf("%s: Error %d\n", text != nullptr ? text : "", error);
}

}  // namespace zorvi::engine
