// Which handler answers which request: routes by exact path or by path prefix (the longest
// prefix wins; exact paths before prefixes), each for a set of methods. HEAD is served wherever
// GET is, without the body.
//
// Two kinds of handler exist. A Handler gets the whole request, body included, and returns
// the answer; the connection sends it. A StreamHandler is for data transfers that must not be
// held in memory (long uploads and downloads): it is called as soon as the head has arrived,
// reads the body and writes its whole answer itself through the HttpExchange, and the
// connection closes after it.
//
// Ownership: the router owns its handlers; it is built before the server starts and only read
// afterwards, so any connection thread may use it without a lock. Handlers run on connection
// threads, several at once, and must not throw (an escaping exception becomes a 500 answer).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/http/http_message.h"

namespace zorvi::testserver {

enum Method : unsigned { kGet = 1, kPost = 2 };

class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  // The body length the request declared.
  virtual uint64_t body_length() const = 0;
  // Up to max bytes of the body into buffer: the count, 0 once the whole body was read, -1 when
  // the peer went away, went silent for timeout_ms or the server is stopping.
  virtual long ReadBody(char* buffer, size_t max, int timeout_ms) = 0;
  // Raw bytes to the peer (the handler writes its own status line and headers). False when the
  // peer cannot take them or the server is stopping.
  virtual bool Send(std::string_view data) = 0;
  // Descriptor that becomes readable when the server stops; handlers include it in their waits.
  virtual int stop_fd() const = 0;
  // The status and body size the request log shows for this exchange, and a note for its line
  // (a refusal's reason; empty for none).
  virtual void Record(int status, uint64_t bytes, std::string note) = 0;
  void Record(int status, uint64_t bytes) { Record(status, bytes, std::string()); }
  // For handlers that move bulk data and read and write the socket themselves: the
  // connection's descriptor, with *buffered receiving every byte the connection has read past
  // the request head and not handed out through ReadBody. The connection still owns (and
  // later closes) the descriptor; after this call it neither reads nor writes it.
  virtual int TakeOver(std::string* buffered) = 0;
};

using Handler = std::function<HttpResponse(const HttpRequest& request)>;
using StreamHandler = std::function<void(const HttpRequest& head, HttpExchange& exchange)>;

class Router {
 public:
  void Add(std::string path, unsigned methods, Handler handler);
  void AddPrefix(std::string prefix, unsigned methods, Handler handler);
  void AddStream(std::string path, unsigned methods, StreamHandler handler);

  struct Match {
    const Handler* handler = nullptr;
    const StreamHandler* stream = nullptr;
    int error_status = 0;  // 404 or 405 when neither handler is set
    unsigned allowed = 0;  // methods of the path, for the Allow header of a 405
  };
  Match Find(std::string_view method, std::string_view path) const;

  // The answer for a request whose route is a plain Handler or none (404/405 answers).
  HttpResponse Dispatch(const HttpRequest& request) const;

 private:
  struct Route {
    std::string path;
    bool prefix = false;
    unsigned methods = 0;
    Handler handler;
    StreamHandler stream;
  };
  std::vector<Route> routes_;
};

// "GET, HEAD, POST" style text of a method set.
std::string AllowText(unsigned methods);

}  // namespace zorvi::testserver
