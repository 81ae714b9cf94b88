// The seam between the HTTP client's logic (request, exchange, redirects) and its connections.
//
// The public calls of http_client.h use SocketConnector(), which connects through HttpConnect
// and wraps the socket in an EngineSocketStream. Tests pass their own connector to the *Via
// forms to run whole requests, redirects included, over in-memory streams.
//
// Ownership: a connector hands over the stream it opens; the client closes and drops it after
// the exchange. Thread safety: as http_client.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/net/http_exchange.h"
#include "engine/net/http_response.h"
#include "platform/stream.h"

namespace zorvi::engine {

// Opens the connection for one request to host:port (host may still carry ":port", which the
// connection ignores); records response->connect_time. Null when no connection stood.
using HttpConnector = std::function<std::unique_ptr<platform::Stream>(
    const std::string& host, int port, HttpResponse* response)>;

HttpConnector SocketConnector();

// Asked before a GET follows a redirect, with the host text (":port" included when the location
// named one) and the path the redirect leads to (as ApplyRedirect makes them; the port never
// changes). False keeps the 3xx as the answer.
using RedirectCheck = std::function<bool(const std::string& host, const std::string& path)>;

int HttpGetExVia(const HttpConnector& connector, const char* host, int port, const char* path,
                 const HttpBodyCallback& body, void* user, bool whole_body,
                 HttpResponse* response_out, int timeout_ms, const RedirectCheck& may_follow = {});
int HttpPostExVia(const HttpConnector& connector, const char* host, int port, const char* path,
                  const HttpContentCallback& content, const HttpBodyCallback& body, void* user,
                  void* extra);

}  // namespace zorvi::engine
