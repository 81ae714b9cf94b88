/*
 * Builds request and event log lines, each starting with a UTC timestamp to the millisecond, and
 * writes them whole to standard error or to an append-only file. The formatters only produce text.
 * LogFile::Write and StderrSink add the line end and write under a mutex, so lines from concurrent
 * threads do not interleave. LogFile keeps its path so Reopen can open it again.
 */
#include "testserver/http/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/thread_annotations.h"
#include "testserver/common/text_codec.h"

namespace zorvi::testserver {
namespace {

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  // Milliseconds are split into whole seconds for gmtime_r and a remainder for the fraction: a
  // count ending in 123 prints as ".123Z".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<int>(ms % 1000));
  return text;
}

}  // namespace

std::string FormatRequestLine(const RequestLogEntry& entry) {
  std::string line = UtcNow();
  line += ' ';
  line += entry.peer;
  line += ' ';
  // Method and target are both client text, so both are escaped and cut to the same length; peer
  // and note are appended as given.
  line += EscapeForLog(entry.method, kLoggedTargetLength);
  line += ' ';
  line += EscapeForLog(entry.target, kLoggedTargetLength);
  line += ' ' + std::to_string(entry.status) + ' ' + std::to_string(entry.bytes) + "B " +
          std::to_string(entry.duration_ms) + "ms";
  if (!entry.note.empty()) line += " (" + entry.note + ")";
  return line;
}

std::string FormatEventLine(std::string_view message) {
  return UtcNow() + " plimsek-server: " + std::string(message);
}

namespace {

void WriteWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried; any other failure or a zero-byte write drops the rest of
    // the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

LogFile::~LogFile() {
  MutexLock lock(&mutex_);
  if (fd_ >= 0) close(fd_);
}

bool LogFile::Open(const std::string& path, std::string* error) {
  // The new file is opened before the lock is taken, and the old descriptor is closed only on
  // success, so a failed reopen keeps logging to the old file.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = "cannot open log file " + path + ": " + std::strerror(errno);
    return false;
  }
  MutexLock lock(&mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  path_ = path;
  return true;
}

bool LogFile::Reopen(std::string* error) {
  std::string path;
  {
    MutexLock lock(&mutex_);
    path = path_;
  }
  // Open takes the lock itself, so the path is copied out first; with no path yet there is nothing
  // to reopen and the answer is true.
  return path.empty() || Open(path, error);
}

void LogFile::Write(std::string_view line) {
  std::string text(line);
  text += '\n';
  MutexLock lock(&mutex_);
  if (fd_ >= 0) WriteWhole(fd_, text);
}

void StderrSink(std::string_view line) {
  // Keeps each line whole when connection threads log at once.
  static Mutex mutex;
  std::string text(line);
  text += '\n';
  MutexLock lock(&mutex);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace zorvi::testserver
