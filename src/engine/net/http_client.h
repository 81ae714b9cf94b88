// The engine's HTTP/1.1 client: one TCP connection per request, an optional HTTP proxy with
// Basic credentials (engine configuration), a per-host "uid" cookie, up to five redirects for
// GET, no HTTPS.
//
// Every call returns the HTTP status of the final response, or 0 when no response arrived (no
// connection, nothing answered in time). Body data go to the caller's HttpBodyCallback as
// http_response.h describes (whole-body or streaming mode). Time limits: 10 s to connect; for a
// GET 30 s without data or 60 s overall (or the given time-out) since the call began, across
// its redirects; for a POST 60 s for the answer after the content was sent.
//
// Host texts: HttpGet, HttpGetWith and HttpPost take "host" or "host:port" (the port is read
// only when a digit follows the colon, else 80); the *Port/*Ex forms take host and port apart.
//
// Logs (engine log): "Result Code = %d\n" per status line, "Redirecting to %s\n" (or "Redirect
// to %s not followed\n" when the caller's RedirectCheck refused it, http_transport.h),
// "Cannot redirect to %s. HTTPS not supported\n", "Failed to send content [%d of %d]\n", and
// the socket layer's connect lines.
//
// Ownership: callbacks, user and extra pointers stay the caller's; *response_out (may be null)
// receives a copy of the final exchange state. HttpConnect hands out the socket it connects.
// Thread safety: calls run on the calling thread and block until done; any number of threads
// may make requests at once (the cookie jar and the configuration have their own locks).
// Failure: no exception leaves these functions; failures show as status 0 and log lines.
#pragma once

#include "engine/net/http_response.h"
#include "engine/net/socket.h"

namespace zorvi::engine {

inline constexpr int kHttpDefaultPort = 80;

// Whole-body mode, default time-out.
int HttpGet(const char* host_text, const char* path, const HttpBodyCallback& body, void* user);
int HttpGetWith(const char* host_text, const char* path, const HttpBodyCallback& body, void* user,
                bool whole_body, HttpResponse* response_out);
// Whole-body mode, default time-out.
int HttpGetPort(const char* host, int port, const char* path, const HttpBodyCallback& body,
                void* user);
// timeout_ms 0: 60000.
int HttpGetEx(const char* host, int port, const char* path, const HttpBodyCallback& body,
              void* user, bool whole_body, HttpResponse* response_out, int timeout_ms);

// The answer is read in whole-body mode; extra travels in HttpResponse::extra to the body
// callback.
int HttpPost(const char* host_text, const char* path, const HttpContentCallback& content,
             const HttpBodyCallback& body, void* user, void* extra);
int HttpPostEx(const char* host, int port, const char* path, const HttpContentCallback& content,
               const HttpBodyCallback& body, void* user, void* extra);

// Connects to the configured proxy, or to host:port when there is none, within 10 s (with the
// socket buffer sizes when above 0). *time_ms (may be null) gets the socket layer's connect
// time; state (may be null) gets connect_time, the ms since its start_time. Null on failure.
EngineSocketPtr HttpConnect(const char* host, int port, HttpResponse* state, int* time_ms,
                            int receive_size, int send_size);

}  // namespace zorvi::engine
