// Decimal numbers read from text that arrives from outside: page parameters, command lines,
// HTTP heads, server answers, configuration files. One reader with one set of rules, so that
// every layer treats signs, overflow and trailing text alike.
//
// The default rules are the lenient ones of the page and server texts: blanks (space, tab)
// before the number, an optional '+' or '-', at least one digit, and whatever follows the digits
// ignored. kDigitsOnly asks for the whole text to be digits (HTTP lengths, port options). A
// number outside the asked range, or too large for 64 bits, is no number: nothing wraps.
//
// Thread safety: pure functions. Failure: std::nullopt (and no value written).
#ifndef ZORVI_BASE_DECIMAL_H_
#define ZORVI_BASE_DECIMAL_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zorvi {

struct DecimalRules {
  bool leading_blanks = true;  // spaces and tabs before the number
  bool sign = true;            // a '+' or '-' right before the digits
  bool trailing_text = true;   // text after the digits is ignored (else the number must end it)
};

// Digits and nothing else: no blanks, no sign, no trailing text.
inline constexpr DecimalRules kDigitsOnly{false, false, false};

// A number and how many characters of the text it took (blanks and sign included).
struct DecimalPrefix {
  int64_t value = 0;
  size_t length = 0;
};

// Reads a number within [min, max] under `rules`.
std::optional<DecimalPrefix> ReadDecimal(std::string_view text, int64_t min, int64_t max,
                                         DecimalRules rules = {});

// The number within T's range (or [min, max]) that `text` holds under `rules`.
template <std::integral T>
std::optional<T> ParseDecimal(std::string_view text, DecimalRules rules = {}) {
  static_assert(sizeof(T) < sizeof(int64_t) || std::is_signed_v<T>,
                "64-bit unsigned values: use ParseDecimalIn with a range that fits int64_t");
  const std::optional<DecimalPrefix> read =
      ReadDecimal(text, static_cast<int64_t>(std::numeric_limits<T>::min()),
                  static_cast<int64_t>(std::numeric_limits<T>::max()), rules);
  if (!read) return std::nullopt;
  return static_cast<T>(read->value);
}

template <std::integral T>
std::optional<T> ParseDecimalIn(std::string_view text, T min, T max, DecimalRules rules = {}) {
  const std::optional<DecimalPrefix> read =
      ReadDecimal(text, static_cast<int64_t>(min), static_cast<int64_t>(max), rules);
  if (!read) return std::nullopt;
  return static_cast<T>(read->value);
}

}  // namespace zorvi

#endif  // ZORVI_BASE_DECIMAL_H_
