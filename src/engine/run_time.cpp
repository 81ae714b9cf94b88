/*
 * Keeps two starting points, each set lazily on first use, behind one mutex. The first
 * GetRunTimeSeconds call records the wall-clock seconds, and FormatUptime reads through that call.
 * The first GetElapsedMs call records the millisecond counter. Later calls subtract from these
 * starting points, and ResetRunTimeForTesting clears both.
 */
#include "engine/run_time.h"

#include <cstdio>
#include <optional>

#include "base/thread_annotations.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

Mutex g_mutex;
std::optional<int64_t> g_run_start_seconds GUARDED_BY(g_mutex);
std::optional<uint32_t> g_elapsed_start_ms GUARDED_BY(g_mutex);

}  // namespace

uint32_t GetRunTimeSeconds() {
  int64_t now = platform::NowSeconds();
  int64_t start;
  {
    MutexLock lock(&g_mutex);
    if (!g_run_start_seconds) g_run_start_seconds = now;
    start = *g_run_start_seconds;
  }
  // If the clock reads earlier than the start, the result is 0 rather than a wrapped value.
  return now > start ? static_cast<uint32_t>(now - start) : 0u;
}

// For example, 90061 seconds gives 90061 / 86400 = 1 day, 25 % 24 = 1 hour and 1501 % 60 = 1
// minute.
std::string FormatUptimeSeconds(uint32_t s) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%u days, %u hours, %u mins", s / 86400, (s / 3600) % 24,
                (s / 60) % 60);
  return buf;
}

std::string FormatUptime() {
  return FormatUptimeSeconds(GetRunTimeSeconds());
}

int32_t GetElapsedMs() {
  uint32_t now = platform::TimeGetTime();
  MutexLock lock(&g_mutex);
  if (!g_elapsed_start_ms) g_elapsed_start_ms = now;
  // Unsigned subtraction keeps the difference right across a wrap of the counter.
  return static_cast<int32_t>(now - *g_elapsed_start_ms);
}

void ResetRunTimeForTesting() {
  MutexLock lock(&g_mutex);
  g_run_start_seconds.reset();
  g_elapsed_start_ms.reset();
}

}  // namespace zorvi::engine
