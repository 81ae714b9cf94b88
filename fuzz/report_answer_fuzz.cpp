// ParseReportAnswer on any answer a test server might send, checked against a plain reference.
//
// Invariants: it always answers 1; the report id is the number after the first "pkzid=" (when a
// digit follows and it fits 32 bits), the test id the number after the first "testid=" behind
// it (or anywhere, without a report id), each -1 when absent or 0; the report options' test id
// is the last number read; nothing is read outside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/report/report_post.h"
#include "fuzz_check.h"

namespace {

// The number after the first key at or after from: true with *value and *end when a digit
// follows and the digits fit 31 bits.
bool Reference(std::string_view text, std::string_view key, size_t from, int64_t* value,
               size_t* end) {
  size_t at = text.find(key, from);
  if (at == std::string_view::npos) return false;
  size_t i = at + key.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) return false;
  }
  *value = v;
  *end = i;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view answer(copy.data(), copy.size());
  int32_t report_id = 7, test_id = 7;
  zorvi::engine::ReportOptions options;
  options.test_id = 7;
  FUZZ_CHECK(zorvi::engine::ParseReportAnswer(answer, &report_id, &test_id, &options) == 1);

  int64_t last = 0, value = 0;
  size_t from = 0, end = 0;
  int64_t want_report = -1, want_test = -1;
  if (Reference(answer, "pkzid=", 0, &value, &end)) {
    last = value;
    if (value != 0) want_report = value;
    from = end;
  }
  if (Reference(answer, "testid=", from, &value, &end)) {
    last = value;
    if (value != 0) want_test = value;
  }
  FUZZ_CHECK(report_id == want_report);
  FUZZ_CHECK(test_id == want_test);
  FUZZ_CHECK(options.test_id == last);
  return 0;
}
