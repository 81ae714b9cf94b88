// A fake agent for the page client's tests: the project's WebSocket listener on 127.0.0.1
// (port 0, ws:// or wss://) whose router hands every page message to a replay thread, which
// answers in order through DeliverMessage, the way the agent's host routes its answers:
//   type 09 code 249  the version replies;
//   type 09 code 550  the proceed replies;
//   type 12           the script, message by message; a kDrop entry stops the listener, which
//                     ends the connection; after the script the agent stays silent.
// The page messages it received are kept for the test to check.
//
// Ownership: owns its listener and the replay thread; the destructor joins the thread, then
// stops the listener. Thread safety: the accessors from any thread. Failures: the constructor
// throws std::runtime_error when the listener does not come up.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "page/cli/agent_messages_fixture.h"
#include "wsserver/web_server.h"

namespace zorvi::pagecli::testing {

inline constexpr char kDrop[] = "<drop the connection>";

struct ScriptedAgentOptions {
  bool secure = false;
  std::vector<std::string> version_replies = {kVersionReply, kProceed};
  std::vector<std::string> proceed_replies = {kProceed};
  std::vector<std::string> script;
};

class ScriptedAgent {
 public:
  explicit ScriptedAgent(ScriptedAgentOptions options);
  ~ScriptedAgent();
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  std::string url() const;
  // The page messages received so far, without the routing prefix.
  std::vector<std::string> received() const;

 private:
  void Replay();
  void Answer(int connection_id, const std::string& message);

  const ScriptedAgentOptions options_;
  mutable Mutex mutex_;
  CondVar wake_;
  std::deque<std::pair<int, std::string>> inbox_ GUARDED_BY(mutex_);  // connection, message
  std::vector<std::string> received_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  wsserver::WebServer server_;
  std::thread replay_;
};

}  // namespace zorvi::pagecli::testing
