#include "testserver/http/request_log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/thread_annotations.h"
#include "testserver/common/text_codec.h"

namespace zorvi::testserver {
namespace {

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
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
  line += EscapeForLog(entry.method, kLoggedTargetLength);
  line += ' ';
  line += EscapeForLog(entry.target, kLoggedTargetLength);
  line += ' ' + std::to_string(entry.status) + ' ' + std::to_string(entry.bytes) + "B " +
          std::to_string(entry.duration_ms) + "ms";
  if (!entry.note.empty()) line += " (" + entry.note + ")";
  return line;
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
