/*
 * Two independent helpers: a percent-encoder that replaces a caller's string, and a line splitter
 * that returns views into the caller's own text.
 */
#include "engine/text_util.h"

namespace zorvi::engine {

size_t UrlEncode(std::string* out, std::string_view text) {
  static constexpr std::string_view kReserved = "!*'();:@&=+$,/?%#[]";
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->clear();
  // Three output bytes per input byte is the worst case, so the string grows at most once.
  out->reserve(text.size() * 3);
  for (char ch : text) {
    // Unsigned, so bytes of 0x80 and above compare as large and index kHex within range: 0xE9
    // gives "%E9".
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x21 || b >= 0x80 || kReserved.find(ch) != std::string_view::npos) {
      out->push_back('%');
      out->push_back(kHex[b >> 4]);
      out->push_back(kHex[b & 0x0F]);
    } else {
      out->push_back(ch);
    }
  }
  return out->size();
}

std::string_view SplitLine(std::string_view* rest) {
  std::string_view r = *rest;
  size_t end = r.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    *rest = r.substr(r.size());
    return r;
  }
  std::string_view line = r.substr(0, end);
  size_t next = end + 1;
  // Only a differing pair counts as one line end: "\r\n" skips both characters, while "\r\r" skips
  // one and leaves an empty line next.
  if (next < r.size() && (r[next] == '\r' || r[next] == '\n') && r[next] != r[end]) ++next;
  *rest = r.substr(next);
  return line;
}

}  // namespace zorvi::engine
