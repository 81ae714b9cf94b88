// Test support for code that talks HTTP through the engine's client (net, serverconfig and
// report tests): a loopback HTTP responder, in-memory connections and engine settings helpers.
//
// HttpTestServer listens on a loopback address (port 0 by default, so it is ready as soon as it
// is constructed), reads each request whole (headers and Content-Length body), records it and
// answers what the handler returns: pieces with an optional pause between them, then a close,
// or nothing and a connection held open until the server stops. Connections are served one
// after the other on the server's own thread.
//
// ScriptedConnector hands out one in-memory connection per request from a queue of scripted
// answers and records what was asked for. Reads on it that find nothing advance the clock in
// force by their wait (ClockedStream), so limits run through under a FakeClock.
//
// Thread safety: all members may be called from any thread. Failures to set up a fixture throw
// std::runtime_error (a broken environment, not a result).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/net/http_transport.h"
#include "platform/stream.h"
#include "testing/loopback.h"
#include "testing/memory_stream.h"

namespace zorvi::engine::testing {

struct HttpTestReply {
  std::vector<std::string> pieces;  // sent in order
  int pause_ms = 0;                 // between pieces
  bool hold_open = false;           // keep the connection open (and silent) afterwards
};

// The whole answer in one piece.
HttpTestReply Reply(std::string bytes);
// "HTTP/1.1 <status_line>\r\nContent-Length: n\r\n<extra headers>\r\n<body>".
std::string HttpAnswer(const std::string& status_line, const std::string& body,
                       const std::string& extra_headers = "");

class HttpTestServer {
 public:
  using Handler = std::function<HttpTestReply(const std::string& request)>;

  explicit HttpTestServer(Handler handler, const std::string& address = "127.0.0.1",
                          uint16_t port = 0);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "address:port".
  std::string host_text() const;
  std::vector<std::string> requests() const;
  size_t request_count() const;
  // Waits until n requests have been recorded; false after timeout_ms.
  bool WaitForRequests(size_t n, int timeout_ms = 5000) const;

 private:
  void Run();
  void Serve(zorvi::testing::UniqueFd fd);

  Handler handler_;
  std::string address_;
  uint16_t port_ = 0;
  zorvi::testing::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  mutable Mutex mutex_;
  mutable CondVar changed_;
  std::vector<std::string> requests_ GUARDED_BY(mutex_);
  std::vector<zorvi::testing::UniqueFd> held_ GUARDED_BY(mutex_);
  std::thread thread_;
};

// An HttpTestServer that answers by request path ("GET /x?y HTTP/1.1" → "/x?y"). Replies queued
// for a path are used in order and the last one repeats; a path without replies gets a 404.
class PathHttpServer {
 public:
  PathHttpServer();
  void Answer(const std::string& path, HttpTestReply reply);
  void Answer(const std::string& path, std::string bytes) { Answer(path, Reply(std::move(bytes))); }
  // Drops the replies queued for path; this one answers from now on.
  void AnswerAlways(const std::string& path, std::string bytes);
  // The configuration, password and capability answers of a healthy test server.
  void AnswerServerConfig(const std::string& config_body = "pkz.version=1.0\n");

  uint16_t port() const { return server_.port(); }
  std::string host_text() const { return server_.host_text(); }
  std::vector<std::string> requests() const { return server_.requests(); }
  // The requests for one path, in order.
  std::vector<std::string> RequestsFor(const std::string& path) const;
  bool WaitForRequests(size_t n, int timeout_ms = 5000) const {
    return server_.WaitForRequests(n, timeout_ms);
  }

  static std::string PathOf(const std::string& request);

 private:
  HttpTestReply Next(const std::string& path);

  Mutex mutex_;
  std::map<std::string, std::deque<HttpTestReply>> replies_ GUARDED_BY(mutex_);
  HttpTestServer server_;  // last: its thread uses the replies
};

// Forwards to a shared stream; a read that finds nothing sleeps its wait on the current clock.
class ClockedStream final : public platform::Stream {
 public:
  explicit ClockedStream(std::shared_ptr<platform::Stream> inner) : inner_(std::move(inner)) {}
  int Read(void* buffer, size_t size, int timeout_ms) override;
  int Write(const void* data, size_t size, int timeout_ms) override {
    return inner_->Write(data, size, timeout_ms);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<platform::Stream> inner_;
};

class ScriptedConnector {
 public:
  struct Connection {
    std::string host;
    int port = 0;
    std::shared_ptr<zorvi::testing::ScriptedStream> stream;
  };

  // An answer for the next connection; end_input false leaves it open after the bytes.
  // max_chunk limits every read (0: whole pieces).
  void Queue(std::string answer, bool end_input = true, size_t max_chunk = 0);
  // The next connection fails (no stream).
  void QueueRefusal();
  HttpConnector Connector();

  const std::vector<Connection>& connections() const { return connections_; }
  // What was written on connection i.
  std::string Written(size_t i) const;

 private:
  struct Script {
    bool refuse = false;
    std::string answer;
    bool end_input = true;
    size_t max_chunk = 0;
  };
  std::vector<Script> scripts_;
  size_t next_ = 0;
  std::vector<Connection> connections_;
};

// Engine settings in memory (no configuration file), with the given proxy fields.
void UseProxySettings(const std::string& host, int port, const std::string& user,
                      const std::string& pass);
void UseNoProxy();

// The whole engine log text (its report marks stay where they are).
std::string EngineLogText();

}  // namespace zorvi::engine::testing
