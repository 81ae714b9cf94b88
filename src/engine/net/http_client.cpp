/*
 * Runs HTTP GET and POST over a pluggable connector. HttpConnect opens the TCP socket, either
 * directly or through the configured proxy, and SocketConnector wraps that socket as a stream. The
 * Via functions build the request, run one exchange per connection and close it. A GET loops over
 * 3xx answers, taking the new host and path from each Location. A POST asks its content callback
 * for the length first and is sent once. The remaining functions only fill in defaults: the socket
 * connector, whole-body reading, and the host and port split from text.
 */
#include "engine/net/http_client.h"

#include <string>
#include <utility>

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/net/address_gate.h"
#include "engine/net/http_redirect.h"
#include "engine/net/http_request.h"
#include "engine/net/http_text.h"
#include "engine/net/http_transport.h"
#include "engine/net/socket_stream.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

bool Is3xx(int status) {
  return status >= 300 && status <= 399;
}

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

EngineSocketPtr HttpConnect(const char* host, int port, HttpResponse* state, int* time_ms,
                            int receive_size, int send_size) {
  const int timeout = CurrentHttpLimits().connect_ms;
  const std::string proxy = GetProxyHost();
  EngineSocketPtr socket;
  // An empty proxy host means a direct connection to host and port. Otherwise the socket goes to
  // the proxy's host and port.
  if (proxy.empty()) {
    socket = TcpConnect(host, port, time_ms, receive_size, send_size, timeout);
  } else {
    // The proxy is the user's own configuration, whoever asked for the request; the proxy
    // resolves the target's name itself, so what a gate decides about names it decides before.
    ScopedAddressGate configured(OpenAddressGate());
    socket = TcpConnect(proxy.c_str(), GetProxyPort(), time_ms, receive_size, send_size, timeout);
  }
  // connect_time counts milliseconds since the response's start_time. It is set only on a
  // successful connect, and only when a response was given.
  if (socket && state != nullptr) {
    state->connect_time = static_cast<int>(platform::TimeGetTime() - state->start_time);
  }
  return socket;
}

HttpConnector SocketConnector() {
  return [](const std::string& host, int port,
            HttpResponse* response) -> std::unique_ptr<platform::Stream> {
    // No timing out-parameter and zero buffer sizes are passed. A failed connect yields a null
    // stream, and the callers then run no exchange.
    EngineSocketPtr socket = HttpConnect(host.c_str(), port, response, nullptr, 0, 0);
    if (!socket) return nullptr;
    return std::make_unique<EngineSocketStream>(std::move(socket));
  };
}

int HttpGetExVia(const HttpConnector& connector, const char* host, int port, const char* path,
                 const HttpBodyCallback& body, void* user, bool whole_body,
                 HttpResponse* response_out, int timeout_ms, const RedirectCheck& may_follow) {
  const HttpLimits limits = CurrentHttpLimits();
  std::string current_host = OrEmpty(host);
  std::string current_path = OrEmpty(path);
  HttpResponse r;
  HttpResponseInit(&r, current_host, whole_body, timeout_ms);
  r.body_callback = body;
  r.user = user;
  for (;;) {
    // When the connector fails, nothing is sent and r keeps the status it had, which decides below
    // whether the loop goes on.
    if (std::unique_ptr<platform::Stream> stream = connector(current_host, port, &r)) {
      std::optional<std::string> request = BuildHttpRequest(false, current_host, current_path, 0,
                                                            CurrentRequestSettings(current_host));
      if (request) RunGetExchange(stream.get(), *request, &r, limits);
      stream->Close();
    }
    // Any non-3xx answer, or a 3xx without a Location, ends the loop with that response as the
    // result.
    if (!Is3xx(r.status) || r.location.empty()) break;
    if (StartsWithNoCase(r.location, "https")) {
      LogPrintf("Cannot redirect to %s. HTTPS not supported\n", r.location.c_str());
      // An HTTPS target is not followed; the 3xx response itself is returned.
      break;
    }
    std::string next_host = current_host;
    std::string next_path = current_path;
    // Only host and path change on a redirect; the port stays the one the caller passed.
    ApplyRedirect(r.location, &next_host, &next_path);
    // The caller's check sees the target before it is taken. A refusal returns the 3xx response as
    // it came.
    if (may_follow && !may_follow(next_host, next_path)) {
      LogPrintf("Redirect to %s not followed\n", r.location.c_str());
      break;
    }
    LogPrintf("Redirecting to %s\n", r.location.c_str());
    current_host = std::move(next_host);
    current_path = std::move(next_path);
    // Five redirects are followed; the sixth 3xx is the answer.
    if (r.redirects >= kHttpMaxRedirects) break;
    HttpResponseReset(&r);
    ++r.redirects;
    r.host = current_host;
  }
  // The status is read before r is moved into response_out.
  const int status = r.status;
  if (response_out != nullptr) *response_out = std::move(r);
  return status;
}

int HttpPostExVia(const HttpConnector& connector, const char* host, int port, const char* path,
                  const HttpContentCallback& content, const HttpBodyCallback& body, void* user,
                  void* extra) {
  const HttpLimits limits = CurrentHttpLimits();
  const std::string target = OrEmpty(host);
  HttpResponse r;
  HttpResponseInit(&r, target, false, 0);
  r.body_callback = body;
  r.user = user;
  r.extra = extra;
  // The content callback serves twice. First it is called with a null stream, giving the body
  // length that is passed to BuildHttpRequest. Then it is handed to RunPostExchange. The "sent !=
  // length" check below compares these two.
  const int length = content ? content(nullptr, user) : 0;
  int sent = 0;
  if (std::unique_ptr<platform::Stream> stream = connector(target, port, &r)) {
    std::optional<std::string> request =
        BuildHttpRequest(true, target, OrEmpty(path), length, CurrentRequestSettings(target));
    // A POST response is always read whole, whatever the caller wanted.
    r.flags |= kHttpWholeBody;
    if (request) sent = RunPostExchange(stream.get(), *request, content, user, &r, limits);
    stream->Close();
  }
  // A failed connection leaves sent at 0, so any non-empty body is logged as unsent; the status is
  // returned either way.
  if (sent != length) LogPrintf("Failed to send content [%d of %d]\n", sent, length);
  return r.status;
}

int HttpGetEx(const char* host, int port, const char* path, const HttpBodyCallback& body,
              void* user, bool whole_body, HttpResponse* response_out, int timeout_ms) {
  return HttpGetExVia(SocketConnector(), host, port, path, body, user, whole_body, response_out,
                      timeout_ms);
}

int HttpGetPort(const char* host, int port, const char* path, const HttpBodyCallback& body,
                void* user) {
  // Reads the body whole, keeps no response, and passes timeout 0.
  return HttpGetEx(host, port, path, body, user, true, nullptr, 0);
}

int HttpGetWith(const char* host_text, const char* path, const HttpBodyCallback& body, void* user,
                bool whole_body, HttpResponse* response_out) {
  // Host and port come from SplitHostText, which is given kHttpDefaultPort.
  HostText split = SplitHostText(OrEmpty(host_text), kHttpDefaultPort);
  return HttpGetEx(split.host.c_str(), split.port, path, body, user, whole_body, response_out, 0);
}

int HttpGet(const char* host_text, const char* path, const HttpBodyCallback& body, void* user) {
  return HttpGetWith(host_text, path, body, user, true, nullptr);
}

int HttpPostEx(const char* host, int port, const char* path, const HttpContentCallback& content,
               const HttpBodyCallback& body, void* user, void* extra) {
  return HttpPostExVia(SocketConnector(), host, port, path, content, body, user, extra);
}

int HttpPost(const char* host_text, const char* path, const HttpContentCallback& content,
             const HttpBodyCallback& body, void* user, void* extra) {
  HostText split = SplitHostText(OrEmpty(host_text), kHttpDefaultPort);
  return HttpPostEx(split.host.c_str(), split.port, path, content, body, user, extra);
}

}  // namespace zorvi::engine
