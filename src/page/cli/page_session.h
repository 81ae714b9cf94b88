// One test run through the agent, as a test page does it: connect over ws:// or wss://, the
// version exchange (type 09 code 249 with the page's range of agent versions; an update offer
// is declined with code 550, which asks whether the test may proceed anyway), the type 12 test
// request, then the agent's messages until the run is over. What the messages mean, and when
// the run is over, is the business of a RunFollower of the test's kind (RunTracker for the
// speed family, RouteTracker, FirewallTracker); the session only waits for them: up to the
// run's time limit, and after the follower says that only a straggler may come (the report id
// after an error, say), for the shorter linger time.
//
// Ownership: the session owns its connection and closes it before returning; observers and
// the follower are borrowed for the call. Thread safety: the run happens on the calling
// thread, which also calls the observers and the follower. Failures: never thrown; the
// session's result or the follower's outcome says what failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "page/cli/agent_event.h"
#include "page/cli/request_params.h"
#include "page/cli/run_outcome.h"
#include "page/ws_client.h"

namespace zorvi::pagecli {

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Every message from the agent, in order, with what it means.
  virtual void OnMessage(const std::string& message, const AgentEvent& event) = 0;
};

// Follows the messages of one test and decides when its run is over.
class RunFollower {
 public:
  enum class State {
    kRunning,    // more messages are due
    kLingering,  // the outcome is decided; a straggler is worth a short wait
    kDone,       // nothing more is expected
  };
  virtual ~RunFollower() = default;
  // Takes the next message of the run.
  virtual void Take(const std::string& message, const AgentEvent& event) = 0;
  // How the wait for the next message ended, when it ended without one; each ends the run.
  virtual void ConnectionClosed() = 0;
  virtual void TimeLimitReached() = 0;
  virtual void LingerEnded() = 0;
  virtual State state() const = 0;
};

struct SessionOptions {
  std::string agent_url = "ws://127.0.0.1:32658";
  page::ClientOptions client;  // connect and handshake time limits, TLS checks
  bool version_check = true;
  int lowest_version = 500;  // the agent's version as one number: 5.46 is 546
  int highest_version = 599;
  int version_timeout_ms = 10000;
  int timeout_ms = 60000;  // the whole run from the request on, version exchange included
  // After an error message: how long to wait for the report id (the agent may still post
  // what it measured) or the closing message of an unknown test type.
  int linger_ms = 15000;
};

// The version exchange on a connected client, within options.version_timeout_ms and run_end:
// empty when the test may go ahead, else the outcome that ends the run; *version receives the
// agent's version text.
std::optional<RunOutcome> ExchangeVersions(page::WebSocketClient& client, TestKind kind,
                                           const SessionOptions& options,
                                           std::chrono::steady_clock::time_point run_end,
                                           const std::vector<RunObserver*>& observers,
                                           std::string* version);

struct SessionResult {
  // Not kOk when the run ended before the agent's answers to the request: the agent could not
  // be reached, the version exchange ended it, or the request could not be sent. The follower
  // then has seen nothing of the test, and message says what happened.
  RunStatus status = RunStatus::kOk;
  std::string message;
  std::string agent_version;  // from the version exchange; empty without one
};

// The whole run: every message goes to the observers, then to the follower.
SessionResult RunSession(TestKind kind, const ParamList& params, const SessionOptions& options,
                         const std::vector<RunObserver*>& observers, RunFollower& follower);

// A speed, efficiency, capacity, VoIP or DHCP run, followed by a RunTracker.
RunOutcome RunPageTest(TestKind kind, const ParamList& params, const SessionOptions& options,
                       const std::vector<RunObserver*>& observers);

}  // namespace zorvi::pagecli
