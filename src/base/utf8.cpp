/*
 * Checks and repairs UTF-8. Utf8SequenceLength validates one sequence against the RFC 3629 byte
 * ranges, and IsValidUtf8 walks the text with it. ToValidUtf8 copies valid sequences and rewrites
 * each other byte as the two-byte UTF-8 form of its Latin-1 character.
 */
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

namespace zorvi {

size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80;  // the range of the first continuation byte (RFC 3629 table)
  uint8_t high = 0xBF;
  // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in an overlong form.
  // Stray continuation bytes and leads from 0xF5 up return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end returns 0
  // without reading past the text.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  // Valid text is copied once without the byte-by-byte rebuild.
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  // Each invalid byte grows to two. More growth than the reserved quarter only reallocates.
  out.reserve(text.size() + text.size() / 4);
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const auto latin1 = static_cast<uint8_t>(text[i++]);
    // For 0xE9, 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | 0x29 = 0xA9, giving C3 A9.
    out += static_cast<char>(0xC0 | (latin1 >> 6));
    out += static_cast<char>(0x80 | (latin1 & 0x3F));
  }
  return out;
}

}  // namespace zorvi
