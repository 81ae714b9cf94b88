/*
 * Turns origin text into the normal form described in origin.h, or nullopt, and takes the host
 * back out of a normal form. NormaliseOrigin works left to right. It checks and lower-cases the
 * scheme up to "://", strips one trailing '/', and reads the host as either a bracketed IPv6
 * literal or a run of reg-name characters. It then reads an optional ":port" and drops the port
 * when it equals the scheme's default. The helpers cast to unsigned char before calling <cctype>,
 * because those functions are undefined for negative values other than EOF.
 */
#include "wsserver/origin.h"

#include <cctype>

#include "base/decimal.h"

namespace zorvi::wsserver {
namespace {

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool SchemeChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// RFC 3986 reg-name characters: unreserved, sub-delims and '%'.
bool NameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above are refused before isalnum, so no locale can let non-ASCII host bytes
  // through.
  if (u >= 0x80) return false;
  if (std::isalnum(u)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool Ipv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

}  // namespace

std::optional<std::string> NormaliseOrigin(std::string_view text) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < separator; ++i) {
    if (!SchemeChar(text[i], i == 0)) return std::nullopt;
    scheme.push_back(Lower(text[i]));
  }
  std::string_view rest = text.substr(separator + 3);
  // Only one '/' is removed, so "x//" leaves a '/' that NameChar rejects.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;

  std::string host;
  size_t at = 0;
  if (rest[0] == '[') {
    const size_t close = rest.find(']');
    // close < 2 rejects "[]", and a missing ']' rejects "[::1".
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    for (size_t i = 1; i < close; ++i) {
      if (!Ipv6Char(rest[i])) return std::nullopt;
    }
    host = "[";
    for (size_t i = 1; i < close; ++i) host.push_back(Lower(rest[i]));
    host.push_back(']');
    at = close + 1;
  } else {
    while (at < rest.size() && rest[at] != ':') {
      if (!NameChar(rest[at])) return std::nullopt;
      host.push_back(Lower(rest[at]));
      ++at;
    }
    if (host.empty()) return std::nullopt;
  }

  int port = 0;
  if (at < rest.size()) {
    // Whatever follows a bracketed host must be ':', so "[::1]x" is refused here.
    if (rest[at] != ':') return std::nullopt;
    const std::string_view digits = rest.substr(at + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    const std::optional<int> number = ParseDecimalIn(digits, 1, 65535, kDigitsOnly);
    if (!number) return std::nullopt;
    port = *number;
  }
  std::string normal = scheme + "://" + host;
  if (port != 0 && port != DefaultPort(scheme)) normal += ":" + std::to_string(port);
  return normal;
}

std::string OriginHost(std::string_view normalised) {
  const size_t separator = normalised.find("://");
  if (separator == std::string_view::npos) return "";
  std::string_view rest = normalised.substr(separator + 3);
  if (!rest.empty() && rest[0] == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace zorvi::wsserver
