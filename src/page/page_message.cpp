/*
 * Writes and reads the fixed-width page message frame, and handles the key=value text inside its
 * bodies. BuildPageMessage lays out the marker, seven zero-padded numbers and the fields, deriving
 * both offsets from which fields are present. ParsePageMessage does the reverse: it finds the
 * marker, reads the digits, checks the offsets and cuts the fields at them. The parameter helpers
 * split, join and look up "&"-joined pairs without any escaping, so a value holding "&" or "="
 * changes the pairs.
 */
#include "page/page_message.h"

#include "base/decimal.h"

namespace zorvi::page {
namespace {

// n as exactly width digits; false when it does not fit.
bool AppendDigits(std::string* out, long long n, int width) {
  // A negative value is refused, so every header slot holds only digits.
  if (n < 0) return false;
  std::string digits = std::to_string(n);
  if (digits.size() > static_cast<size_t>(width)) return false;
  out->append(static_cast<size_t>(width) - digits.size(), '0');
  out->append(digits);
  return true;
}

std::optional<int> ReadDigits(std::string_view text, size_t pos, size_t width) {
  return ParseDecimal<int>(text.substr(pos, width), kDigitsOnly);
}

}  // namespace

std::optional<std::string> BuildPageMessage(std::string_view marker, const PageHeader& header,
                                            std::optional<std::string_view> field1,
                                            std::optional<std::string_view> field2) {
  // A field2 without a field1 is refused, since Start1 "000" would then mean there are no fields
  // at all.
  if (marker.size() != 2 || (field2 && !field1)) return std::nullopt;
  // Offsets count from the start of the message, marker included. Field1 "abc" with field2 "x"
  // gives Start1 020 and Start2 023.
  const long long start1 = field1 ? static_cast<long long>(kHeaderLength) : 0;
  const long long start2 = field2 ? static_cast<long long>(kHeaderLength + field1->size()) : 0;
  std::string out(marker);
  // The widths add up to the 18 header digits. A field1 longer than 979 characters pushes Start2
  // past 999, so the build fails.
  if (!AppendDigits(&out, header.lead, 2) || !AppendDigits(&out, header.sub, 2) ||
      !AppendDigits(&out, header.flag, 3) || !AppendDigits(&out, header.code, 3) ||
      !AppendDigits(&out, header.type, 2) || !AppendDigits(&out, start1, 3) ||
      !AppendDigits(&out, start2, 3)) {
    return std::nullopt;
  }
  if (field1) out.append(*field1);
  if (field2) out.append(*field2);
  return out;
}

std::optional<std::string> BuildPageRequest(int type, int code,
                                            std::optional<std::string_view> field1,
                                            std::optional<std::string_view> field2) {
  // Lead, Sub and Flag are zero here, unlike PageHeader's default of 1 for Lead and Sub.
  return BuildPageMessage(kPageMarker, PageHeader{0, 0, 0, code, type}, field1, field2);
}

std::optional<PageMessage> ParsePageMessage(std::string_view text, std::string_view marker) {
  // An empty marker would match at position 0 of any text.
  if (marker.empty()) return std::nullopt;
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at);
  // The offsets are checked against this trimmed text, which starts at the marker, in the same way
  // BuildPageMessage counts them.
  if (text.size() < kHeaderLength) return std::nullopt;

  const auto lead = ReadDigits(text, 2, 2);
  const auto sub = ReadDigits(text, 4, 2);
  const auto flag = ReadDigits(text, 6, 3);
  const auto code = ReadDigits(text, 9, 3);
  const auto type = ReadDigits(text, 12, 2);
  const auto start1 = ReadDigits(text, 14, 3);
  const auto start2 = ReadDigits(text, 17, 3);
  if (!lead || !sub || !flag || !code || !type || !start1 || !start2) return std::nullopt;

  PageMessage m;
  m.marker = std::string(text.substr(0, 2));
  m.header = PageHeader{*lead, *sub, *flag, *code, *type};
  m.start1 = *start1;
  m.start2 = *start2;
  // The body is kept whatever the offsets say.
  m.body = std::string(text.substr(kHeaderLength));
  const auto s1 = static_cast<size_t>(*start1);
  const auto s2 = static_cast<size_t>(*start2);
  if (s1 == 0) {
    if (s2 != 0) return std::nullopt;  // a second field without a first
    return m;
  }
  // An offset equal to the text's length is accepted and gives an empty field.
  if (s1 < kHeaderLength || s1 > text.size()) return std::nullopt;
  if (s2 == 0) {
    m.field1 = std::string(text.substr(s1));
    return m;
  }
  // Start2 equal to Start1 gives an empty field1.
  if (s2 < s1 || s2 > text.size()) return std::nullopt;
  m.field1 = std::string(text.substr(s1, s2 - s1));
  m.field2 = std::string(text.substr(s2));
  return m;
}

std::string GetParam(std::string_view text, std::string_view key, std::string_view default_value) {
  std::string search(key);
  search += '=';
  const size_t at = text.find(search);
  if (at == std::string_view::npos) return std::string(default_value);
  const std::string_view rest = text.substr(at + search.size());
  // The search is a plain substring match: key "loss" in "&uploss=25.0" returns "25.0". The value
  // also stops at ",", so "rttraw=1,2,3" gives "1".
  const std::string_view value = rest.substr(0, rest.find_first_of("&,"));
  return value.empty() ? std::string(default_value) : std::string(value);
}

std::string PadNumber(long long n, int width) {
  std::string digits = std::to_string(n);
  // A width of 0 or less, or a number already long enough, leaves the digits as they are.
  if (width > 0 && digits.size() < static_cast<size_t>(width)) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return digits;
}

std::string JoinParams(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Keys and values are joined as they are, with no escaping.
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SplitParams(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // A piece without "=" is kept as a key with an empty value; voip_result's Pairs drops such
        // a piece instead.
        pairs.emplace_back(std::string(piece), std::string());
      } else {
        pairs.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace zorvi::page
