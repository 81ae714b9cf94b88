/*
 * HttpParseResponse drives everything. It stamps the data times and feeds header bytes one at a
 * time into the line buffer. Each finished line goes to ReadHeaderLine, which picks the reader for
 * the status line or one of the known headers. An empty line ends the headers. The rest of that
 * piece goes to the whole-body or the streaming deliverer, by the mode bit HttpResponseInit set.
 * HttpResponseReset clears the per-exchange state between redirects and keeps the mode.
 */
#include "engine/net/http_response.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/decimal.h"
#include "engine/engine_log.h"
#include "engine/net/cookie_jar.h"
#include "engine/net/http_text.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

bool Is2xx(int status) {
  return status >= 200 && status <= 299;
}
bool Is3xx(int status) {
  return status >= 300 && status <= 399;
}

void ReadStatusLine(HttpResponse* r, std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  std::string_view rest = SkipBlanks(line.substr(i));
  // Digits first: a signed "status" would read like one of the engine's error codes.
  const std::optional<int32_t> status =
      ParseDecimal<int32_t>(rest, DecimalRules{.leading_blanks = false, .sign = false});
  // A status that is not a number, as in "HTTP/1.1 abc", leaves 0, which is neither 2xx nor 3xx.
  r->status = status.value_or(0);
  LogPrintf("Result Code = %d\n", r->status);
}

void ReadCookie(HttpResponse* r, std::string_view value) {
  size_t at = value.find("uid=");
  if (at == std::string_view::npos) return;
  std::string_view uid = value.substr(at + 4);
  // The value ends at the first blank or ';', so "uid=abc123; path=/" stores "abc123".
  uid = uid.substr(0, uid.find_first_of(" ;"));
  // The cookie is stored under the request's host, in the response's own jar when one is set.
  CookieJar& jar = r->cookies != nullptr ? *r->cookies : GlobalCookieJar();
  jar.Store(r->host, uid);
}

void ReadContentLength(HttpResponse* r, std::string_view value) {
  // A negative or unreadable length would size the body buffer from garbage: ignore it.
  const std::optional<int32_t> number = ParseDecimalIn<int32_t>(value, 0, INT32_MAX);
  // A rejected value leaves any earlier length and buffer as they were.
  if (!number) return;
  const int32_t length = *number;
  r->content_length = length;
  r->has_content_length = true;
  r->body.clear();
  r->body_buffer = false;
  // Only whole-body mode with a length from 1 to kHttpMaxWholeBody gets a buffer. A length of
  // 2000000000 is stored but leaves body_buffer false, so DeliverWholeBody takes nothing and the
  // response stays incomplete.
  if (length > 0 && r->whole_body() && length <= kHttpMaxWholeBody) {
    // Grown as bytes arrive, so a length the server never sends costs no memory.
    r->body.reserve(std::min<size_t>(static_cast<size_t>(length) + 5, 1 << 20));
    r->body_buffer = true;
  }
}

void EndHeaders(HttpResponse* r) {
  r->flags |= kHttpHeadersComplete;
  r->line.clear();
  // The line buffer is not used again once the headers are over, so its memory is released.
  r->line.shrink_to_fit();
  // A length of 0 needs no body bytes; without any length the response is never marked complete
  // here.
  if (r->has_content_length && r->content_length == 0) r->flags |= kHttpResponseComplete;
}

void ReadHeaderLine(HttpResponse* r, std::string_view line) {
  if (line.empty()) {
    EndHeaders(r);
  } else if (StartsWithNoCase(line, "HTTP/")) {
    ReadStatusLine(r, line);
  } else if (StartsWithNoCase(line, "Set-Cookie: ")) {
    ReadCookie(r, SkipBlanks(line.substr(12)));
  } else if (StartsWithNoCase(line, "Content-Type: ")) {
    r->octet = line.substr(14).find("octet-stream") != std::string_view::npos ? 1 : 0;
  } else if (StartsWithNoCase(line, "Location:")) {
    // The status must already be known, so a Location line that comes before the status line is
    // dropped.
    if (Is3xx(r->status)) {
      std::string_view value = SkipBlanks(line.substr(9));
      if (StartsWithNoCase(value, "http:/")) value.remove_prefix(6);
      r->location = std::string(value);
    }
  } else if (StartsWithNoCase(line, "Content-Length:")) {
    ReadContentLength(r, line.substr(15));
  }
}

void DeliverWholeBody(HttpResponse* r, const char* data, size_t length) {
  if (!r->body_buffer || r->complete()) return;
  // Only the missing part is taken: with length 3 and "abcdef" arriving, 3 bytes are appended and
  // the rest is dropped.
  const size_t wanted = static_cast<size_t>(r->content_length) - r->body.size();
  r->body.append(data, std::min(length, wanted));
  if (r->body.size() < static_cast<size_t>(r->content_length)) return;
  // Completion is set below whatever the status, so a non-2xx body is gathered, not handed out,
  // and the exchange still completes.
  if (Is2xx(r->status) && r->body_callback) {
    r->body_callback(r->body.data(), r->content_length, r->user, r);
  }
  r->flags |= kHttpResponseComplete;
  // Swapping with an empty string frees the buffer, where clear() would keep its capacity.
  std::string().swap(r->body);
  r->body_buffer = false;
}

void DeliverStreamed(HttpResponse* r, const char* data, size_t length) {
  if (r->complete()) return;
  size_t take = length;
  if (r->content_length > 0) {
    // A length of 0 here means none was given, so every byte goes out; an announced 0 was already
    // completed by EndHeaders.
    take = std::min<size_t>(take, static_cast<size_t>(r->content_length - r->body_received));
  }
  if (take > 0) {
    if (r->body_callback) r->body_callback(data, static_cast<int>(take), r->user, r);
    r->body_received += static_cast<int64_t>(take);
  }
  if (r->content_length > 0 && r->body_received >= r->content_length) {
    r->flags |= kHttpResponseComplete;
  }
}

}  // namespace

void HttpResponseInit(HttpResponse* r, std::string host, bool whole_body, int timeout_ms) {
  *r = HttpResponse{};
  r->host = std::move(host);
  r->start_time = platform::TimeGetTime();
  r->timeout_ms = timeout_ms > 0 ? timeout_ms : kHttpDefaultTimeoutMs;
  if (whole_body) r->flags = kHttpWholeBody;
}

void HttpResponseReset(HttpResponse* r) {
  // Keeps only the mode bit, so headers-complete and complete start over.
  r->flags &= kHttpWholeBody;
  r->status = 0;
  r->octet = 0;
  r->location.clear();
  r->content_length = 0;
  r->has_content_length = false;
  r->body_received = 0;
  r->total_received = 0;
  r->first_data_time = 0;
  r->last_data_time = 0;
  r->send_done_time = 0;
  r->line.clear();
  std::string().swap(r->body);
  r->body_buffer = false;
}

void HttpParseResponse(HttpResponse* r, const char* data, size_t length) {
  if (length == 0) return;
  const uint32_t now = platform::TimeGetTime();
  if (r->total_received == 0) r->first_data_time = now;
  r->last_data_time = now;
  r->total_received += static_cast<int64_t>(length);

  size_t i = 0;
  while (i < length && !r->headers_complete()) {
    const char c = data[i++];
    // CR is dropped anywhere in the header part, so both CR LF and a bare LF end a line.
    if (c == '\r') continue;
    if (c != '\n') {
      // Bytes past the capacity are dropped, but the rest of the line is still consumed up to its
      // LF.
      if (r->line.size() < kHttpLineCapacity) r->line += c;
      continue;
    }
    std::string line;
    line.swap(r->line);
    ReadHeaderLine(r, line);
  }
  // When the headers end exactly at the end of this piece, nothing is delivered now; the next call
  // skips the loop with i at 0 and hands over all of its bytes.
  if (i >= length || !r->headers_complete()) return;
  if (r->whole_body()) {
    DeliverWholeBody(r, data + i, length - i);
  } else {
    DeliverStreamed(r, data + i, length - i);
  }
}

void LogHttpResult(const char* text, int code) {
  LogPrintf("%s Result Code: %d.%s\n", text != nullptr ? text : "", code,
            code == 0 ? " ** No response from server **" : "");
}

}  // namespace zorvi::engine
