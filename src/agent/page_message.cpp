/*
 * Reads and writes the page message text. ParsePageHeader reads the fixed-position header digits
 * and cuts the two fields by their offsets; ReadPageMessage first drops what a connection sent
 * before the "!!" marker and then parses the rest. The other helpers build the routed log prefix,
 * read key=value parameters, zero-pad numbers and parse numbers with a fallback. The functions
 * keep no state, and a failure comes back as nullopt or a default, with an optional reason text.
 */
#include "agent/page_message.h"

#include <cstdio>
#include <utility>

#include "base/decimal.h"
#include "engine/net/http_text.h"

namespace zorvi::agent {
namespace {

// Reads exactly `width` decimal digits at `pos`.
bool ReadDigits(std::string_view text, size_t pos, size_t width, int* out) {
  // kDigitsOnly makes a sign in a digit position fail, so "0-1" at start1 is rejected rather than
  // read as a negative offset.
  const std::optional<int> value = ParseDecimal<int>(text.substr(pos, width), kDigitsOnly);
  if (value) *out = *value;
  return value.has_value();
}

// why is optional: a null pointer skips the reason.
bool Fail(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

}  // namespace

std::optional<PageHeader> ParsePageHeader(std::string_view text, std::string* why) {
  if (text.size() < kPageHeaderSize) {
    Fail(why, "shorter than a header");
    return std::nullopt;
  }
  PageHeader h;
  // Positions: code at 9-11, type at 12-13, start1 at 14-16, start2 at 17-19. Characters 2-8 are
  // not read here.
  if (!ReadDigits(text, 9, 3, &h.code) || !ReadDigits(text, 14, 3, &h.start1) ||
      !ReadDigits(text, 17, 3, &h.start2)) {
    Fail(why, "header digits expected");
    return std::nullopt;
  }
  h.type = std::string(text.substr(12, 2));
  const size_t len = text.size();
  const auto s1 = static_cast<size_t>(h.start1);
  const auto s2 = static_cast<size_t>(h.start2);
  // Start2 0 means no second field, so only a nonzero start2 must not precede start1. Start1 may
  // point into the header: start1 000 makes field 1 the whole text.
  if (s1 > len || s2 > len || (s2 != 0 && s2 < s1)) {
    Fail(why, "field offsets outside the message");
    return std::nullopt;
  }
  if (s2 == 0) {
    h.field1 = std::string(text.substr(s1));
  } else {
    h.field1 = std::string(text.substr(s1, s2 - s1));
    h.field2 = std::string(text.substr(s2));
  }
  return h;
}

std::optional<PageMessage> ReadPageMessage(int connection_id, std::string_view text,
                                           std::string* why) {
  // Only the first "!!" counts; a later marker stays in the text.
  const size_t marker = text.find("!!");
  if (marker == std::string_view::npos) {
    Fail(why, "no \"!!\" marker");
    return std::nullopt;
  }
  PageMessage m;
  m.connection_id = connection_id;
  m.text = std::string(text.substr(marker));
  std::optional<PageHeader> header = ParsePageHeader(m.text, why);
  if (!header) return std::nullopt;
  m.header = std::move(*header);
  return m;
}

std::string RoutedText(int connection_id, std::string_view message) {
  std::string routed = "Skt=" + std::to_string(connection_id) + ">";
  routed.append(message);
  return routed;
}

std::string GetParam(std::string_view text, std::string_view key, std::string_view default_value) {
  std::string needle(key);
  needle.push_back('=');
  // Plain substring search, so key "id" is found inside "repid=".
  size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::string(default_value);
  size_t begin = at + needle.size();
  // A comma ends a value too: "list=1,2" gives "1".
  size_t end = text.find_first_of("&,", begin);
  if (end == std::string_view::npos) end = text.size();
  if (end == begin) return std::string(default_value);
  return std::string(text.substr(begin, end - begin));
}

std::string PadNumber(int64_t n, int width) {
  std::string digits = std::to_string(n);
  // A number with width or more characters comes back unpadded (1234 at width 3 → "1234").
  if (static_cast<int>(digits.size()) >= width) return digits;
  return std::string(static_cast<size_t>(width) - digits.size(), '0') + digits;
}

int32_t DecimalOr(std::string_view text, int32_t fallback) {
  // Uses ParseDecimal's default rules, unlike the digits-only header read, so "12>" gives 12.
  return zorvi::ParseDecimal<int32_t>(text).value_or(fallback);
}

}  // namespace zorvi::agent
