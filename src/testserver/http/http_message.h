// The HTTP request and response as the test server's handlers see them, and the text of a
// response head.
//
// A request carries its target split into path and query exactly as they arrived (no percent
// decoding: the agent sends some texts raw, and handlers decide what decoding means for them).
// A response always states its Content-Length: the agent's client reads answers only when the
// length is known. A response body is either text held in memory or an open file streamed by
// the connection; the response owns that descriptor.
//
// Thread safety: plain values, one thread at a time. Failure: none here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testserver/common/socket_util.h"

namespace zorvi::testserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header with this name; null when absent.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

// Whether a comma-separated header value lists this token (case-insensitively).
bool HeaderHasToken(std::string_view value, std::string_view token);

struct RequestHead {
  std::string method;
  std::string target;  // as sent: origin form, absolute form or "*"
  int version_major = 1;
  int version_minor = 1;
  HeaderList headers;
};

struct HttpRequest {
  RequestHead head;
  std::string path;   // target up to '?', scheme and authority of the absolute form removed
  std::string query;  // text after the first '?', raw
  bool absolute_form = false;
  std::string body;
  std::string peer_address;  // dotted IPv4 of the connection's far end
  uint16_t peer_port = 0;

  const std::string* Header(std::string_view name) const { return FindHeader(head.headers, name); }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain";
  HeaderList headers;  // beyond Content-Type, Content-Length and Connection
  std::string body;
  UniqueFd file;  // when valid, the body is file_size bytes read from here
  uint64_t file_size = 0;
  // The client gets no answer at all: the connection closes once the request has been read.
  // The agent posts a report again only when no answer came (any status is final to it), so
  // this is how a report that cannot be stored now is refused. The log line shows `status`.
  bool close_unanswered = false;
  // Appended to the request's log line (a refusal's reason, say); empty for none.
  std::string log_note;

  static HttpResponse Text(int status, std::string body);
  uint64_t body_size() const { return file.valid() ? file_size : body.size(); }
};

// The standard reason phrase of a status code; "Unknown" for codes without one.
std::string_view ReasonPhrase(int status);

// Status line and headers, ending with the blank line. keep_alive false adds
// "Connection: close".
std::string SerializeResponseHead(const HttpResponse& response, bool keep_alive);
// The same head for a body the caller streams itself: status, content type, the declared
// length and extra headers.
std::string SerializeStreamHead(int status, std::string_view content_type, uint64_t length,
                                const HeaderList& headers, bool keep_alive);

}  // namespace zorvi::testserver
