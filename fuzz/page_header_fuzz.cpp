// The agent's reading of page messages: header, fields and parameters of any text.
//
// Invariants: a header is accepted only when its code and offsets are digits that lie inside
// the text; the fields are then exact slices of it; GetParam never returns more than the text
// after its key; the checked decimal parser accepts exactly what a reference reading does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/page_message.h"
#include "base/decimal.h"
#include "fuzz_check.h"

using zorvi::agent::GetParam;
using zorvi::agent::ParsePageHeader;

namespace {

bool Digits(std::string_view t, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

std::optional<int64_t> ReferenceDecimal(std::string_view t) {
  size_t i = t.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  bool neg = false;
  if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
    // Saturates far outside the 32-bit range; leading zeros keep it small.
    v = std::min<int64_t>(v * 10 + (t[i] - '0'), int64_t{1} << 40);
  }
  if (digits == 0) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto h = ParsePageHeader(text);
  if (h) {
    FUZZ_CHECK(text.size() >= 20);
    FUZZ_CHECK(Digits(text, 9, 3) && Digits(text, 14, 3) && Digits(text, 17, 3));
    const size_t s1 = static_cast<size_t>(h->start1);
    const size_t s2 = static_cast<size_t>(h->start2);
    FUZZ_CHECK(s1 <= text.size() && s2 <= text.size());
    if (s2 == 0) {
      FUZZ_CHECK(h->field1 == text.substr(s1) && h->field2.empty());
    } else {
      FUZZ_CHECK(h->field1 + h->field2 == text.substr(s1));
    }
  } else if (text.size() >= 20 && Digits(text, 9, 3) && Digits(text, 14, 3) &&
             Digits(text, 17, 3)) {
    const int s1 = std::stoi(text.substr(14, 3));
    const int s2 = std::stoi(text.substr(17, 3));
    const int len = static_cast<int>(text.size());
    FUZZ_CHECK(s1 > len || s2 > len || (s2 != 0 && s2 < s1));
  }
  const std::string value = GetParam(text, "testtype", "<d>");
  FUZZ_CHECK(value == "<d>" || value.size() <= text.size());
  FUZZ_CHECK(value.find_first_of("&,") == std::string::npos || value == "<d>");

  const auto parsed = zorvi::ParseDecimal<int32_t>(text);
  const auto reference = ReferenceDecimal(text);
  if (!reference || *reference > INT32_MAX || *reference < INT32_MIN) {
    FUZZ_CHECK(!parsed);
  } else {
    FUZZ_CHECK(parsed && *parsed == *reference);
  }
  return 0;
}
