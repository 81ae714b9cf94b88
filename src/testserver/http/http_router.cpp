/*
 * Looks up routes and dispatches requests. Routes are appended in call order. Find picks an exact
 * path, or else the longest matching prefix, then checks the method against the route's bits.
 * Dispatch returns a plain handler's answer, or builds the 404, 405 or stream-route answer from
 * that match.
 */
#include "testserver/http/http_router.h"

#include <exception>

namespace zorvi::testserver {
namespace {

// HEAD shares the GET bit, so every GET route also matches HEAD; any other method gives 0, which
// no route's set contains.
unsigned MethodBit(std::string_view method) {
  if (method == "GET" || method == "HEAD") return kGet;
  if (method == "POST") return kPost;
  return 0;
}

}  // namespace

void Router::Add(std::string path, unsigned methods, Handler handler) {
  routes_.push_back({std::move(path), false, methods, std::move(handler), {}});
}

void Router::AddPrefix(std::string prefix, unsigned methods, Handler handler) {
  routes_.push_back({std::move(prefix), true, methods, std::move(handler), {}});
}

void Router::AddStream(std::string path, unsigned methods, StreamHandler handler) {
  // The plain handler stays empty, so Find hands out only the stream pointer for this route.
  routes_.push_back({std::move(path), false, methods, {}, std::move(handler)});
}

// The first exact route with the path wins at once. Among prefixes, the strict > keeps the earlier
// of equal length; with prefixes "/a" and "/a/b", the path "/a/b/c" goes to "/a/b".
Router::Match Router::Find(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!route.prefix) {
      if (route.path == path) {
        best = &route;
        break;
      }
      continue;
    }
    if (path.substr(0, route.path.size()) == route.path &&
        (best == nullptr || route.path.size() > best->path.size())) {
      best = &route;
    }
  }
  Match match;
  if (best == nullptr) {
    match.error_status = 404;
    return match;
  }
  match.allowed = best->methods;
  // The path is known here, so an unknown method gets 405 rather than 404, and allowed is already
  // set for the Allow header.
  if ((MethodBit(method) & best->methods) == 0) {
    match.error_status = 405;
    return match;
  }
  if (best->stream) {
    match.stream = &best->stream;
  } else {
    match.handler = &best->handler;
  }
  return match;
}

HttpResponse Router::Dispatch(const HttpRequest& request) const {
  Match match = Find(request.head.method, request.path);
  if (match.handler != nullptr) {
    try {
      return (*match.handler)(request);
    } catch (const std::exception& e) {
      return HttpResponse::Text(500, std::string("internal error: ") + e.what() + "\n");
    }
  }
  if (match.error_status == 405) {
    HttpResponse response = HttpResponse::Text(405, "method not allowed\n");
    response.headers.emplace_back("Allow", AllowText(match.allowed));
    return response;
  }
  if (match.stream != nullptr) {
    // Stream routes are served by the connection; reaching here is a wiring mistake.
    return HttpResponse::Text(500, "stream route without a connection\n");
  }
  return HttpResponse::Text(404, "not found\n");
}

// For example, kGet | kPost gives "GET, HEAD, POST", kPost alone gives "POST", and 0 gives an
// empty string.
std::string AllowText(unsigned methods) {
  std::string text;
  if (methods & kGet) text = "GET, HEAD";
  if (methods & kPost) text += text.empty() ? "POST" : ", POST";
  return text;
}

}  // namespace zorvi::testserver
