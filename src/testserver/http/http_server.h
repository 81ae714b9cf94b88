// An HTTP/1.1 listener: a TcpListener whose connections are served by ServeConnection, up to a
// limit (beyond it a connection gets a 503 answer and is closed at once).
//
// Start binds and returns at once; port() then tells the bound port (useful with port 0), and
// the server is accepting: a client may connect as soon as Start has returned true. Stop wakes
// every wait of every connection through one stop descriptor, joins the accepting thread and
// every connection thread, and is idempotent; the destructor calls it.
//
// Ownership: the router, limits and logger are borrowed and must outlive the server; the
// server owns its sockets and threads. Thread safety: Start and Stop from the owning thread;
// port() and active_connections() from any thread. Failure: Start answers false with words.
#pragma once

#include <cstdint>
#include <string>

#include "testserver/common/server_settings.h"
#include "testserver/common/tcp_listener.h"
#include "testserver/http/http_connection.h"
#include "testserver/http/http_router.h"

namespace zorvi::testserver {

class HttpServer {
 public:
  HttpServer(const Router& router, const HttpLimits& limits, RequestLogger log);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Start(const std::string& address, uint16_t port, std::string* error);
  void Stop() { listener_.Stop(); }

  uint16_t port() const { return listener_.port(); }
  int active_connections() const { return listener_.active_connections(); }

 private:
  void Serve(UniqueFd fd, int stop_fd);
  void RefuseBusy(UniqueFd fd);

  const Router& router_;
  const HttpLimits& limits_;
  RequestLogger log_;
  TcpListener listener_;  // last: its threads use the members above until it stops
};

}  // namespace zorvi::testserver
