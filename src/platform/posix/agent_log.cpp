/*
 * Writes formatted log text to a log.txt file in the program directory, optionally mirrored to
 * stderr, while warnings always reach stderr with a "zorvi: " prefix. The path is resolved lazily
 * under a mutex, and the file is emptied on its first write after start or after a test sets a new
 * path. Each write opens the file, appends, flushes and closes it, and the caller holds no lock
 * meanwhile. The enable and mirror switches are atomics read without the mutex.
 */
#include "platform/agent_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "base/thread_annotations.h"
#include "platform/host_identity.h"

namespace zorvi::platform {
namespace {

// AgentLog checks this before formatting, but AgentWarning checks it only before the file write,
// so warnings still reach stderr when logging is off.
std::atomic<bool> g_enabled{true};
std::atomic<bool> g_mirror{false};
// Guards the path and the first-use truncation only; lines themselves are written unlocked.
Mutex g_path_mutex;
std::string* g_path GUARDED_BY(g_path_mutex) = nullptr;
// SetAgentLogPathForTesting clears this, so a newly set path is also emptied once, on its first
// write.
bool g_truncated GUARDED_BY(g_path_mutex) = false;

// Returns a copy so the caller can write after the lock is released. The first call since start or
// since a path change opens the file with "w" only to empty it.
std::string PathForWrite() {
  MutexLock lock(&g_path_mutex);
  if (g_path == nullptr) g_path = new std::string(ProgramDirectory() + "/log.txt");
  if (!g_truncated) {
    g_truncated = true;
    if (FILE* f = std::fopen(g_path->c_str(), "w")) std::fclose(f);
  }
  return *g_path;
}

// vsnprintf returns the full length even when it truncates, so longer text is formatted again from
// a copy of args, because the first pass used them up. For example, a 1500-character result gives
// n=1500, which is at least 1024, so the string is sized to 1501 for the terminator, formatted,
// then cut to 1500. An error (n<0) or empty output gives an empty string.
std::string Format(const char* format, va_list args) {
  char stack[1024];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(stack, sizeof(stack), format, args);
  std::string text;
  if (n >= static_cast<int>(sizeof(stack))) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  } else if (n > 0) {
    text.assign(stack, static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

// A failed open drops the text without any report.
void WriteToFile(const std::string& text) {
  const std::string path = PathForWrite();
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    std::fclose(f);
  }
}

}  // namespace

void AgentLog(const char* format, ...) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  // Empty text writes nothing, not even to the mirror.
  if (text.empty()) return;
  if (g_mirror.load(std::memory_order_relaxed)) std::fwrite(text.data(), 1, text.size(), stderr);
  WriteToFile(text);
}

void AgentWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  if (text.empty()) return;
  if (g_enabled.load(std::memory_order_relaxed)) WriteToFile(text);
  // One write, so that lines of different threads do not mix; a line always ends.
  std::string line = "zorvi: " + text;
  // back() is valid because text was checked to be nonempty above.
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetAgentLogEnabled(bool enabled) {
  g_enabled.store(enabled);
}
bool AgentLogEnabled() {
  return g_enabled.load();
}

std::string AgentLogPath() {
  MutexLock lock(&g_path_mutex);
  if (g_path == nullptr) g_path = new std::string(ProgramDirectory() + "/log.txt");
  return *g_path;
}

// An existing path string is overwritten in place instead of being allocated again.
void SetAgentLogPathForTesting(const std::string& path) {
  MutexLock lock(&g_path_mutex);
  if (g_path == nullptr) {
    g_path = new std::string(path);
  } else {
    *g_path = path;
  }
  g_truncated = false;
}

void SetAgentLogMirror(bool mirror) {
  g_mirror.store(mirror);
}

}  // namespace zorvi::platform
