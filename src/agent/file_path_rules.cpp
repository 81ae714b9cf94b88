#include "agent/file_path_rules.h"

#include <strings.h>

#include <optional>
#include <string>

#include "base/decimal.h"

namespace zorvi::agent {
namespace {

// Decoding levels examined: the text as sent, decoded once (every server), twice and three
// times (servers, proxies and frameworks that decode again).
constexpr int kDecodingLevels = 4;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// What a server may take a segment for: '.', '..', or a name.
enum class Segment { kName, kCurrent, kParent };

Segment Kind(std::string_view segment) {
  // A path parameter does not change what the segment is to a server that strips it.
  segment = segment.substr(0, segment.find(';'));
  // Some servers trim trailing blanks and dots from a segment (Windows file names).
  while (!segment.empty() && segment.back() == ' ') segment.remove_suffix(1);
  if (segment.empty()) return Segment::kName;
  if (segment.find_first_not_of('.') != std::string_view::npos) return Segment::kName;
  return segment.size() == 1 ? Segment::kCurrent : Segment::kParent;
}

// The path (with '\' read as '/') begins with kFileRoot and no '..' climbs out of it.
bool StaysAtThisLevel(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.compare(0, kFileRoot.size(), kFileRoot) != 0) return false;
  // Segments below the root: "plimsek" is the first; climbing above it leaves the file root.
  int depth = 1;
  size_t at = kFileRoot.size();
  while (at <= text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    switch (Kind(std::string_view(text).substr(at, end - at))) {
      case Segment::kParent:
        if (--depth < 1) return false;
        break;
      case Segment::kCurrent:
        break;
      case Segment::kName:
        if (end > at) ++depth;
        break;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

bool StaysUnderFileRoot(std::string_view path) {
  std::string text(path.substr(0, path.find('?')));
  for (int level = 0; level < kDecodingLevels; ++level) {
    if (!StaysAtThisLevel(text)) return false;
    std::string decoded = PercentDecoded(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  return true;
}

bool FileRedirectAllowed(std::string_view host, int port, std::string_view next_host,
                         std::string_view next_path) {
  // An absolute location ("http://host[:port]/path") leaves the host text as it was and the
  // whole location as the path, which goes to the server in absolute form: its own authority
  // is where the request leads (port 80 when it names none).
  constexpr std::string_view kHttp = "http://";
  std::string authority(next_host);
  std::string_view path = next_path;
  if (next_path.size() >= kHttp.size() &&
      strncasecmp(next_path.data(), kHttp.data(), kHttp.size()) == 0) {
    const std::string_view rest = next_path.substr(kHttp.size());
    const size_t slash = rest.find('/');
    authority = std::string(rest.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (authority.find(':') == std::string::npos) authority += ":80";
  }
  const size_t colon = authority.find(':');
  const std::string_view next_name = std::string_view(authority).substr(0, colon);
  if (next_name.size() != host.size() ||
      strncasecmp(std::string(next_name).c_str(), std::string(host).c_str(), host.size()) != 0) {
    return false;
  }
  if (colon != std::string::npos) {
    const std::optional<int> named =
        ParseDecimalIn(std::string_view(authority).substr(colon + 1), 1, 65535, kDigitsOnly);
    if (!named || *named != port) return false;
  }
  std::string rooted(path);
  if (rooted.empty() || rooted[0] != '/') rooted.insert(0, 1, '/');
  return StaysUnderFileRoot(rooted);
}

}  // namespace zorvi::agent
