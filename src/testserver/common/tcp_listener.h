// A TCP listener for the test server's services: one accepting thread and one thread per
// connection, up to a limit. What a connection is for is the caller's: `serve` runs on the
// connection's own thread with the descriptor and the listener's stop descriptor; `refuse` gets
// the connections beyond the limit (or those no thread could be started for) on the accepting
// thread and must not wait.
//
// Start binds and returns at once; port() then tells the bound port (useful with port 0), and
// a client may connect as soon as Start has returned true. Stop makes the stop descriptor
// readable for good (every wait of every connection includes it), joins the accepting thread
// and every connection thread, and is idempotent; the destructor calls it.
//
// Ownership: the listener owns its sockets and threads; `serve` owns the descriptor it is
// given. Thread safety: Start and Stop from the owning thread; port() and
// active_connections() from any thread. Failure: Start answers false with words.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "testserver/common/socket_util.h"

namespace zorvi::testserver {

class TcpListener {
 public:
  using ServeFn = std::function<void(UniqueFd fd, int stop_fd)>;
  using RefuseFn = std::function<void(UniqueFd fd)>;

  TcpListener(ServeFn serve, RefuseFn refuse, int max_connections);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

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
  void JoinFinished() REQUIRES(mutex_);

  ServeFn serve_;
  RefuseFn refuse_;
  int max_connections_;
  UniqueFd listen_fd_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::atomic<uint16_t> port_{0};
  std::thread acceptor_;
  mutable Mutex mutex_;
  // list: a Worker must not move while its thread runs
  std::list<Worker> workers_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::testserver
