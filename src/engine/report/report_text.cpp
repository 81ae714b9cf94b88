/*
 * Implements the report formatting helpers and keeps the two process-wide report values as atomics
 * behind plain accessors.
 */
#include "engine/report/report_text.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "engine/text_util.h"

namespace zorvi::engine {
namespace {

std::atomic<uint32_t> g_stored_run_time{0};
std::atomic<int32_t> g_last_test_id{0};

}  // namespace

void AppendFormat(std::string* out, const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The first pass uses a 256-byte stack buffer; vsnprintf uses up args, so the copy made above
  // serves a second pass for longer text.
  int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
    out->append(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    const size_t at = out->size();
    // Room for n characters plus vsnprintf's terminator, which the later resize drops: a
    // 300-character result grows out by 301, then settles at 300.
    out->resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out->data() + at, static_cast<size_t>(n) + 1, format, again);
    out->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

void AppendUrlEncoded(std::string* out, std::string_view text) {
  std::string encoded;
  UrlEncode(&encoded, text);
  *out += encoded;
}

uint32_t GetStoredRunTime() {
  return g_stored_run_time.load();
}
void SetStoredRunTime(uint32_t seconds) {
  g_stored_run_time.store(seconds);
}

int32_t GetLastReportTestId() {
  return g_last_test_id.load();
}
void SetLastReportTestId(int32_t id) {
  g_last_test_id.store(id);
}

}  // namespace zorvi::engine
