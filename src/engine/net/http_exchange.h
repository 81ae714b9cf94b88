// One request/response exchange over a byte stream, with the client's time limits.
//
// GET: the request is sent, then the stream is read in 30 ms waits (up to 10000 bytes each)
// until the response is complete, the stream ends, the overall time-out since the state was
// created has passed (HttpResponse::timeout_ms), or no data came for the idle limit.
// POST: the request is sent; if any of it went out, the content callback sends the content;
// then the stream is drained (30 ms waits, up to 199 bytes each, 2 ms pauses) until the
// response is complete, the stream ends, or the post limit since the content was sent passed.
//
// Time is read only through the Clock seam (platform/clock.h), so a fake clock and an
// in-memory stream drive every limit without real waiting.
// Ownership: the stream and the response belong to the caller.
// Thread safety: an exchange runs on the calling thread; the limits are process-wide values
// that tests may change (ScopedHttpLimits) while no request runs.
// Failure: none reported here; the response state tells what arrived.
#pragma once

#include <string_view>

#include "engine/net/http_response.h"
#include "platform/stream.h"

namespace zorvi::engine {

struct HttpLimits {
  int connect_ms = 10000;        // TCP connect
  int idle_ms = 30000;           // GET: no data for this long ends the exchange
  int post_response_ms = 60000;  // POST: time allowed for the answer after the content
  int send_ms = 10000;           // sending the request text
};

inline constexpr int kHttpReceiveWaitMs = 30;
inline constexpr size_t kHttpGetReadSize = 10000;
inline constexpr size_t kHttpPostReadSize = 199;
inline constexpr int kHttpPostPauseMs = 2;

// The limits in force (the defaults above unless a test changed them).
HttpLimits CurrentHttpLimits();

// Replaces the limits for its lifetime (tests: short time-outs against real sockets).
class ScopedHttpLimits {
 public:
  explicit ScopedHttpLimits(const HttpLimits& limits);
  ~ScopedHttpLimits();
  ScopedHttpLimits(const ScopedHttpLimits&) = delete;
  ScopedHttpLimits& operator=(const ScopedHttpLimits&) = delete;

 private:
  HttpLimits previous_;
};

// Sends request and reads the answer into response (which selects the body mode).
void RunGetExchange(platform::Stream* stream, std::string_view request, HttpResponse* response,
                    const HttpLimits& limits);

// Sends request, then the content through content(stream, user); reads the answer. Returns the
// content bytes the callback reported sent (0 when the request itself could not be sent).
int RunPostExchange(platform::Stream* stream, std::string_view request,
                    const HttpContentCallback& content, void* user, HttpResponse* response,
                    const HttpLimits& limits);

}  // namespace zorvi::engine
