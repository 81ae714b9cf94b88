/*
 * Text helpers for HTTP handling: a bounded hexadecimal reader, ASCII case-insensitive prefix and
 * substring matching, blank skipping, padded base64 encoding and splitting of host texts into host
 * and port. Only the base64 and host results allocate; the rest work on string views. FindNoCase
 * is built on StartsWithNoCase, and ParseHex starts with SkipBlanks.
 */
#include "engine/net/http_text.h"

#include <cctype>
#include <limits>

#include "base/decimal.h"

namespace zorvi::engine {
namespace {

// Casting through unsigned char keeps bytes above 127 from reaching tolower as negative values.
char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool ParseHex(std::string_view text, uint32_t* out) {
  text = SkipBlanks(text);
  // A bare "0x" with no digits after it ends with zero digits and fails.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'f') {
      d = Lower(c) - 'a' + 10;
    } else {
      break;
    }
    // The sum is kept in 64 bits so one digit past the limit can be seen: "100000000" reaches
    // 0x100000000 on its ninth digit and fails before *out is written.
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFu) return false;
    ++digits;
  }
  if (digits == 0) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

size_t FindNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // An empty needle matches at 0; otherwise each start is tried in turn, so the cost grows with
  // text length times needle length.
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (StartsWithNoCase(text.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

std::string_view SkipBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return text.substr(i);
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. "f" (0x66) gives v = 0x660000 and indices 25 and 32, so the output is
  // "Zg" followed by two '=' signs.
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

HostText SplitHostText(std::string_view text, int default_port) {
  HostText result;
  result.port = default_port;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    result.host = std::string(text);
    return result;
  }
  result.host = std::string(text.substr(0, colon));
  std::string_view after = text.substr(colon + 1);
  if (!after.empty() && IsDigit(after[0])) {
    result.port = zorvi::ParseDecimal<int32_t>(after).value_or(0);
  }
  return result;
}

std::string_view HostWithoutPort(std::string_view host) {
  // With no colon, find gives npos and substr keeps the whole text.
  return host.substr(0, host.find(':'));
}

}  // namespace zorvi::engine
