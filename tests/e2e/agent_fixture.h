// End-to-end fixtures: the agent started in this process on free loopback ports, a page
// client that talks to it, and a reference test server.
//
// The agent's program directory (log.txt, varnaquil.cfg) and its instance lock live in a
// temporary directory of the test, so tests never touch a real installation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "page/ws_client.h"
#include "testing/temp_dir.h"

namespace zorvi::e2e {

// A port p such that p and p + 2 are both free on 127.0.0.1 right now.
int FreePortPair();

class RunningAgent {
 public:
  RunningAgent() : RunningAgent(nullptr) {}
  // adjust may change the settings before the agent starts (allow-lists, say).
  explicit RunningAgent(const std::function<void(host::AgentSettings*)>& adjust);
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  int plain_port() const { return settings_.port; }
  int secure_port() const { return settings_.port + 2; }
  std::string url(bool secure = false) const;
  const testing::TempDir& dir() const { return dir_; }
  void Stop();

 private:
  testing::TempDir dir_;
  host::AgentSettings settings_;
  bool running_ = false;
};

// A page connection with helpers for the request/answer pattern of page messages.
class PageConnection {
 public:
  bool Connect(const std::string& url);
  // As a browser page of that origin connects ("https://tests.example.net").
  bool ConnectAs(const std::string& url, const std::string& origin);
  bool Send(const std::string& message) { return client_.SendText(message); }
  // "!!" request of the given type with fields.
  bool SendRequest(int type, int code, const std::string& field1 = "",
                   const std::string& field2 = "");
  // The next message, or nullopt after timeout_ms.
  std::optional<std::string> Next(int timeout_ms = 5000);
  // Messages until one satisfies done (included), or until timeout_ms passed.
  std::vector<std::string> Until(const std::function<bool(const std::string&)>& done,
                                 int timeout_ms = 10000);
  page::WebSocketClient& client() { return client_; }

 private:
  page::WebSocketClient client_;
};

}  // namespace zorvi::e2e
