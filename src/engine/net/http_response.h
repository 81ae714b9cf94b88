// The state of one HTTP exchange and the byte-wise response parser.
//
// HttpParseResponse is fed each received piece in order, in any split: the same bytes give the
// same status, headers, cookie and body calls however they are cut. Header lines are gathered
// in a bounded line buffer (longer lines are cut); the status line, "Set-Cookie: " (uid),
// "Content-Type: " (octet-stream), "Location:" (3xx only) and "Content-Length:" are read.
//
// Body delivery:
//  - whole-body mode (kHttpWholeBody): the body is gathered up to Content-Length and handed to
//    the body callback once, and only for a 2xx status. Without a (usable) Content-Length the
//    body is not read at all. The data handed out is followed by a zero byte.
//  - streaming mode: every body piece goes to the callback as it arrives, whatever the status,
//    but never past a known Content-Length.
// A Content-Length of 0 completes the response when the headers end.
//
// Ownership: an HttpResponse owns its buffers and copies of its texts; the callback's user and
// extra pointers are the caller's. Thread safety: one response belongs to one thread at a time.
// Failure: none; malformed input is skipped as described and never read beyond its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/stream.h"

namespace zorvi::engine {

class CookieJar;
struct HttpResponse;

// Receives body data: the whole body (whole-body mode) or one piece (streaming mode). The
// result is ignored.
using HttpBodyCallback =
    std::function<int(const char* data, int length, void* user, HttpResponse* response)>;
// Called first with a null stream: answers the content length. Then with the connected stream:
// sends the content and answers the bytes sent.
using HttpContentCallback = std::function<int(platform::Stream* stream, void* user)>;

// flags bits.
inline constexpr uint32_t kHttpHeadersComplete = 1;
inline constexpr uint32_t kHttpResponseComplete = 2;
inline constexpr uint32_t kHttpWholeBody = 4;

inline constexpr size_t kHttpLineCapacity = 517;
inline constexpr int kHttpDefaultTimeoutMs = 60000;
// A whole body is held in memory; a Content-Length above this is not read (as if the buffer
// could not be had) rather than letting a server claim any amount of memory.
inline constexpr int32_t kHttpMaxWholeBody = 128 * 1024 * 1024;

struct HttpResponse {
  std::string host;  // the request's host (also the cookie key)
  HttpBodyCallback body_callback;
  void* user = nullptr;
  void* extra = nullptr;         // passed through for the report poster
  CookieJar* cookies = nullptr;  // null: the process-wide jar
  uint32_t flags = 0;
  int octet = 0;  // 1 when Content-Type holds "octet-stream"
  int status = 0;
  int redirects = 0;
  std::string location;  // Location of a 3xx, "http:/" removed
  int32_t content_length = 0;
  bool has_content_length = false;  // a usable Content-Length header arrived
  int64_t body_received = 0;        // streaming mode
  int64_t total_received = 0;       // headers included
  uint32_t first_data_time = 0;
  uint32_t last_data_time = 0;
  uint32_t send_done_time = 0;
  uint32_t start_time = 0;
  int connect_time = 0;  // ms from start_time until the connection stood
  int timeout_ms = kHttpDefaultTimeoutMs;
  std::string line;          // current header line (at most kHttpLineCapacity bytes)
  std::string body;          // whole-body mode: the body gathered so far
  bool body_buffer = false;  // whole-body mode: a body is being gathered

  bool headers_complete() const { return (flags & kHttpHeadersComplete) != 0; }
  bool complete() const { return (flags & kHttpResponseComplete) != 0; }
  bool whole_body() const { return (flags & kHttpWholeBody) != 0; }
};

// A fresh state: start_time = now, the given time-out (0: 60000 ms) and mode.
void HttpResponseInit(HttpResponse* r, std::string host, bool whole_body, int timeout_ms);
// Before following a redirect: clears status, flags other than whole-body, lengths, location,
// data times and buffers. Start time, time-out and redirect count stay.
void HttpResponseReset(HttpResponse* r);

// Feeds one received piece to the parser.
void HttpParseResponse(HttpResponse* r, const char* data, size_t length);

// Writes "%s Result Code: %d.%s\n", with " ** No response from server **" when code is 0.
void LogHttpResult(const char* text, int code);

}  // namespace zorvi::engine
