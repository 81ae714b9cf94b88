// An HTTP/1.1 listener: one accepting thread and one thread per connection, up to a limit
// (beyond it a connection gets a 503 answer and is closed at once).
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

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "testserver/http_connection.h"
#include "testserver/http_router.h"
#include "testserver/server_settings.h"
#include "testserver/socket_util.h"

namespace zorvi::testserver {

class HttpServer {
 public:
  HttpServer(const Router& router, const HttpLimits& limits, RequestLogger log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Start(const std::string& address, uint16_t port, std::string* error);
  void Stop();

  uint16_t port() const { return port_.load(); }
  int active_connections() const;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void JoinFinished();  // caller holds mutex_
  void RefuseBusy(UniqueFd fd);

  const Router& router_;
  const HttpLimits& limits_;
  RequestLogger log_;
  UniqueFd listen_fd_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::atomic<uint16_t> port_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<Worker> workers_;  // list: a Worker must not move while its thread runs
};

}  // namespace zorvi::testserver
