/*
 * Decodes %XX escapes in request text and turns arbitrary bytes into printable text for log lines.
 */
#include "testserver/common/text_codec.h"

namespace zorvi::testserver {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // An escape needs two more characters: "%4" at the end, or a lone "%", fails rather than being
    // kept as text.
    if (i + 2 >= text.size()) return false;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    char decoded = static_cast<char>(high * 16 + low);
    // A decoded NUL ("%00") fails the whole decode.
    if (decoded == '\0') return false;
    *out += decoded;
    i += 2;
  }
  return true;
}

std::string EscapeForLog(std::string_view text, size_t max_length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool cut = text.size() > max_length;
  if (cut) text = text.substr(0, max_length);
  std::string out;
  out.reserve(text.size() + 3);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a literal "\x41" in the input logs as "\x5Cx41" and cannot
    // pass for an escape.
    if (byte < 0x20 || byte >= 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace zorvi::testserver
