// Test helpers for the test server: request texts exactly as the agent's engine builds them,
// raw exchanges over loopback, and an in-process server on an ephemeral port that records its
// request log lines.
//
// Thread safety: a RunningServer may be read from any thread; its log is guarded. Failure:
// helpers report through their results (status 0 when no answer arrived); RunningServer throws
// std::runtime_error when the server cannot start (a broken test environment).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "testserver/http/http_message.h"
#include "testserver/server.h"

namespace zorvi::testserver::testing {

// "GET <path> HTTP/1.1" + the engine's fixed headers; with proxy the absolute form. A path
// without a leading '/' gets one, as the engine's request builder does.
std::string EngineGet(std::string_view host, std::string_view path, std::string_view uid = "",
                      bool proxy = false);
std::string EnginePost(std::string_view host, std::string_view path, std::string_view body,
                       std::string_view uid = "");

struct RawResponse {
  int status = 0;  // 0: no complete answer
  HeaderList headers;
  std::string body;
  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Reads one answer (Content-Length framed; a HEAD answer has no body) from fd; bytes after it
// stay in *buffer. False when none arrived whole within timeout_ms.
bool ReadResponse(int fd, std::string* buffer, RawResponse* out, int timeout_ms = 5000,
                  bool head_only = false);

// Connects to 127.0.0.1:port, sends the bytes and reads one answer.
RawResponse Exchange(uint16_t port, std::string_view request, int timeout_ms = 5000);

// Sends all bytes on fd; false when the peer stopped taking them.
bool SendBytes(int fd, std::string_view bytes);

// Reads until the peer closes (or timeout_ms passes); true when it closed.
bool ReadUntilClosed(int fd, std::string* out, int timeout_ms = 5000);

class RunningServer {
 public:
  explicit RunningServer(ServerSettings settings = ServerSettings());
  ~RunningServer();

  Server& server() { return *server_; }
  uint16_t port() const { return port_; }
  uint16_t admin_port() const { return admin_port_; }
  std::vector<std::string> log_lines() const;

 private:
  // Shared with the server's log callback.
  struct Log {
    Mutex mutex;
    std::vector<std::string> lines GUARDED_BY(mutex);
  };
  std::shared_ptr<Log> log_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  uint16_t admin_port_ = 0;
};

}  // namespace zorvi::testserver::testing
