#include "base/decimal.h"

namespace zorvi {

std::optional<DecimalPrefix> ReadDecimal(std::string_view text, int64_t min, int64_t max,
                                         DecimalRules rules) {
  size_t i = 0;
  if (rules.leading_blanks) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  }
  bool negative = false;
  if (rules.sign && i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t first_digit = i;
  // Counted towards the sign's side so that INT64_MIN is reachable; overflow is caught before
  // the multiplication rather than after it.
  int64_t value = 0;
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (kLowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (i == first_digit) return std::nullopt;
  if (!rules.trailing_text && i != text.size()) return std::nullopt;
  if (!negative) {
    if (value == kLowest) return std::nullopt;
    value = -value;
  }
  if (value < min || value > max) return std::nullopt;
  return DecimalPrefix{value, i};
}

}  // namespace zorvi
