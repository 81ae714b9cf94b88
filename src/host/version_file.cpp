/*
 * Parses the update server's version text into a caller-owned ServerVersion and derives an
 * application name from a program path. ParseVersionFile cuts the text at its first zero byte,
 * resets the checksum fields, then splits the rest into lines at runs of CR and LF and matches
 * each line's key case-insensitively through ValueOf. Decimal keys go through ParseDecimal, and
 * the checksum is normalised by Checksum. An appname line naming another application zeroes the
 * version and ends the reading.
 */
#include "host/version_file.h"

#include <strings.h>

#include <cctype>

#include "base/decimal.h"

namespace zorvi::host {
namespace {

// The value after key at the start of line (case-insensitive), blanks skipped; false when the
// line is about another key.
bool ValueOf(std::string_view line, std::string_view key, std::string_view* value) {
  // The size check together with a compare bounded by key.size() means line.data() never has to be
  // null-terminated.
  if (line.size() < key.size() || strncasecmp(line.data(), key.data(), key.size()) != 0) {
    return false;
  }
  std::string_view rest = line.substr(key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  *value = rest;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Keeps only the leading hex digits, lower-cased, and stops at the first other character; anything
// other than exactly 64 digits gives an empty string, so "abc", 65 digits, or a 'g' as the 64th
// character all yield "".
std::string Checksum(std::string_view value) {
  std::string hex;
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.size() == 64 ? hex : std::string();
}

}  // namespace

void ParseVersionFile(std::string_view body, std::string_view app_name, ServerVersion* version) {
  body = body.substr(0, body.find('\0'));
  if (body.empty()) return;
  // Cleared only after the empty check, so an empty body keeps an earlier checksum while any other
  // body resets it.
  version->has_sha256 = false;
  version->sha256.clear();
  while (!body.empty()) {
    const size_t end = body.find_first_of("\r\n");
    const std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end);
    while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);

    std::string_view value;
    if (ValueOf(line, "appname=", &value)) {
      // A prefix match, so "ZORVI-beta" passes for "zorvi"; any other name zeroes the version and
      // returns, so keys after it are never read.
      if (!StartsWithNoCase(value, app_name)) {
        version->major = 0;
        version->minor = 0;
        version->revision = 0;
        return;
      }
    } else if (ValueOf(line, "majorversion=", &value)) {
      // A value that is not a number becomes 0, for example "five" gives major 0.
      version->major = ParseDecimal<int32_t>(value).value_or(0);
    } else if (ValueOf(line, "minorversion=", &value)) {
      version->minor = ParseDecimal<int32_t>(value).value_or(0);
    } else if (ValueOf(line, "revision=", &value)) {
      if (!value.empty() && std::isalpha(static_cast<unsigned char>(value.front()))) {
        version->revision = value.front();
      }
    } else if (ValueOf(line, "sha256=", &value)) {
      version->has_sha256 = true;
      version->sha256 = Checksum(value);
    }
  }
}

// For "..zorvi.bin" there is no separator, the leading dots are stripped to "zorvi.bin", and the
// cut at the last dot gives "zorvi".
std::string AppNameFromProgramPath(std::string_view path) {
  const size_t separator = path.find_last_of("/\\");
  if (separator != std::string_view::npos) path.remove_prefix(separator + 1);
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

}  // namespace zorvi::host
