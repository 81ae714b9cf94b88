/*
 * Parses an HTTP/1.x request head one byte at a time, so a head split over any number of reads
 * gives the same result as one read. Feed routes each byte to the request-line or header handler
 * by phase. Those append to line_ and, at a line end, finish the line into head_; a refusal goes
 * through Fail, which leaves the parser in kError. The free functions then work on a finished
 * RequestHead.
 */
#include "testserver/http/request_parser.h"

#include <strings.h>

#include <cstring>

#include "base/decimal.h"

namespace zorvi::testserver {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the string's terminator, so NUL must be excluded here or it would count as a
  // token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// " HTTP/d.d" at the end of a request line (line end already removed).
bool EndsWithVersion(std::string_view line) {
  constexpr std::string_view kPrefix = " HTTP/";
  if (line.size() < kPrefix.size() + 3) return false;
  // The tail is the last nine characters, " HTTP/d.d": the blank and "HTTP/" at 0 to 5, the digits
  // at 6 and 8, the dot at 7.
  std::string_view tail = line.substr(line.size() - kPrefix.size() - 3);
  return tail.substr(0, kPrefix.size()) == kPrefix && IsDigit(tail[6]) && tail[7] == '.' &&
         IsDigit(tail[8]);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

size_t HeadParser::Feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && state_ == State::kNeedMore) {
    // The byte counts as used before it is handled, so a byte that causes a refusal is consumed
    // too; the loop stops once the head completes, leaving later bytes to the caller.
    char c = data[used++];
    bool ok = phase_ == Phase::kRequestLine ? RequestLineByte(c) : HeaderByte(c);
    if (!ok) break;
  }
  return used;
}

bool HeadParser::Fail(int status, std::string text) {
  state_ = State::kError;
  error_status_ = status;
  error_ = std::move(text);
  return false;
}

bool HeadParser::RequestLineByte(char c) {
  if (line_.empty() && (c == '\r' || c == '\n')) {
    // Empty lines before a request are allowed, but not without end.
    if (++skipped_blank_ > limits_.max_request_line) return Fail(400, "endless empty lines");
    return true;
  }
  if (!method_done_) {
    if (c == ' ') {
      if (line_.empty()) return Fail(400, "request line starts with a blank");
      method_done_ = true;
    } else if (!IsTokenChar(c)) {
      return Fail(400, "malformed method");
    } else if (line_.size() >= kMaxMethod) {
      return Fail(400, "method too long");
    }
    line_ += c;
    return true;
  }
  if (c == '\0') return Fail(400, "NUL in request line");
  line_ += c;
  if (line_.size() > limits_.max_request_line) return Fail(414, "request line too long");
  if (c != '\n') return true;
  if (EndsWithVersion(StripLineEnd(line_))) return FinishRequestLine();
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  // A CRLF empty line with no version before it means a head without a version, so it is refused
  // rather than waited on; a bare "\n\n" does not match and stays in the target.
  if (line_.size() >= kBlankLine.size() &&
      std::string_view(line_).substr(line_.size() - kBlankLine.size()) == kBlankLine) {
    return Fail(400, "request line without HTTP version");
  }
  return true;  // a line break inside the target
}

bool HeadParser::FinishRequestLine() {
  std::string_view line = StripLineEnd(line_);
  size_t method_end = line.find(' ');
  head_.method.assign(line.substr(0, method_end));
  std::string_view version = line.substr(line.size() - 8);  // "HTTP/d.d"
  head_.version_major = version[5] - '0';
  head_.version_minor = version[7] - '0';
  // The target is what lies between the blank after the method and the blank before the
  // version; extra blanks around it are not part of it.
  std::string_view target = line.substr(method_end, line.size() - 8 - method_end);
  while (!target.empty() && target.front() == ' ') target.remove_prefix(1);
  while (!target.empty() && target.back() == ' ') target.remove_suffix(1);
  // The empty target is checked before the version, so "GET HTTP/2.0" is answered 400 rather than
  // 505.
  if (target.empty()) return Fail(400, "empty request target");
  if (head_.version_major != 1) return Fail(505, "HTTP version not supported");
  head_.target.assign(target);
  line_.clear();
  phase_ = Phase::kHeaders;
  return true;
}

bool HeadParser::HeaderByte(char c) {
  // Every header byte, line ends included, counts toward the limit, from the first byte after the
  // request line to the final empty line.
  if (++header_bytes_ > limits_.max_header_bytes) return Fail(431, "header section too large");
  if (c != '\n') {
    line_ += c;
    return true;
  }
  return FinishHeaderLine();
}

bool HeadParser::FinishHeaderLine() {
  std::string_view line = line_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    line_.clear();
    phase_ = Phase::kDone;
    state_ = State::kComplete;
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') return Fail(400, "folded header line");
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(400, "malformed header line");
  std::string_view name = line.substr(0, colon);
  for (char n : name) {
    if (!IsTokenChar(n)) return Fail(400, "malformed header name");
  }
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  // Only a trailing CR was dropped, so a CR found here sits inside the value; an embedded NUL is
  // refused the same way.
  if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    return Fail(400, "control character in header value");
  }
  // The count is checked before adding, so max_headers lines are accepted and the next one fails.
  if (head_.headers.size() >= limits_.max_headers) return Fail(431, "too many header lines");
  head_.headers.emplace_back(std::string(name), std::string(value));
  line_.clear();
  return true;
}

BodyFraming DecideBodyFraming(const RequestHead& head, uint64_t max_body) {
  BodyFraming framing;
  // Any Transfer-Encoding header, whatever its value, is refused before Content-Length is looked
  // at.
  if (FindHeader(head.headers, "Transfer-Encoding") != nullptr) {
    framing.error_status = 501;
    framing.error = "transfer codings are not supported";
    return framing;
  }
  bool seen = false;
  for (const auto& [name, value] : head.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
    // A value longer than 19 characters is answered 413 without parsing, whatever its characters.
    if (value.empty() || value.size() > 19) {
      framing.error_status = value.empty() ? 400 : 413;
      framing.error = "bad Content-Length";
      return framing;
    }
    const std::optional<int64_t> number = ParseDecimal<int64_t>(value, kDigitsOnly);
    if (!number) {
      // All digits but past 64 bits is a body too large; anything else is no length at all.
      const bool digits = value.find_first_not_of("0123456789") == std::string::npos;
      framing.error_status = digits ? 413 : 400;
      framing.error = "bad Content-Length";
      return framing;
    }
    const uint64_t length = static_cast<uint64_t>(*number);
    // Repeated Content-Length headers are accepted only when they all give the same number.
    if (seen && length != framing.length) {
      framing.error_status = 400;
      framing.error = "conflicting Content-Length";
      return framing;
    }
    seen = true;
    framing.length = length;
  }
  if (!seen && head.method == "POST") {
    // Without a length the end of a POST body cannot be told from a stalled client.
    framing.error_status = 411;
    framing.error = "POST without Content-Length";
    return framing;
  }
  // The limit is inclusive: a length equal to max_body passes.
  if (framing.length > max_body) {
    framing.error_status = 413;
    framing.error = "body too large";
  }
  return framing;
}

bool ParseTarget(std::string_view target, ParsedTarget* out) {
  *out = ParsedTarget();
  if (target == "*") {
    out->path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!EqualsNoCase(scheme, "http") && !EqualsNoCase(scheme, "https")) return false;
    std::string_view rest = target.substr(scheme_end + 3);
    // Host and port end at the first '/' or '?' and are dropped; only absolute_form records that
    // they were there.
    size_t authority_end = rest.find_first_of("/?");
    if (authority_end == 0) return false;  // no host
    out->absolute_form = true;
    if (authority_end == std::string_view::npos) {
      out->path = "/";
      return true;
    }
    target = rest.substr(authority_end);
    if (target.front() == '?') {
      out->path = "/";
      out->query.assign(target.substr(1));
      return true;
    }
  }
  // Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c".
  size_t question = target.find('?');
  out->path.assign(target.substr(0, question));
  if (question != std::string_view::npos) out->query.assign(target.substr(question + 1));
  return true;
}

bool WantsKeepAlive(const RequestHead& head) {
  const std::string* connection = FindHeader(head.headers, "Connection");
  // For HTTP/1.0 the connection is kept only when a keep-alive token asks for it; for any other
  // minor version it is kept unless a close token is present.
  if (head.version_minor == 0) {
    return connection != nullptr && HeaderHasToken(*connection, "keep-alive");
  }
  return connection == nullptr || !HeaderHasToken(*connection, "close");
}

}  // namespace zorvi::testserver
