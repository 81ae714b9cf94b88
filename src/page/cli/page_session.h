// One test run through the agent, as a test page does it: connect over ws:// or wss://, the
// version exchange (type 09 code 249 with the page's range of agent versions; an update offer
// is declined with code 550, which asks whether the test may proceed anyway), the type 12 test
// request, then the agent's messages until the run is over (see RunTracker).
//
// Ownership: the session owns its connection and closes it before returning; observers are
// borrowed for the call. Thread safety: RunPageTest runs on the calling thread and calls the
// observers there. Failures: never thrown; the outcome's status and message say what failed.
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

// The version exchange before a test (the first step of RunPageTest, also used by the route
// run): empty when the test may go ahead; otherwise the outcome that ends the run.
std::optional<RunOutcome> ExchangeVersions(page::WebSocketClient& client, TestKind kind,
                                           const SessionOptions& options,
                                           std::chrono::steady_clock::time_point run_end,
                                           const std::vector<RunObserver*>& observers,
                                           std::string* version);

RunOutcome RunPageTest(TestKind kind, const ParamList& params, const SessionOptions& options,
                       const std::vector<RunObserver*>& observers);

// The version exchange on a connected client, within options.version_timeout_ms and run_end:
// empty when the test may go ahead, else the outcome that ends the run; *version receives the
// agent's version text. (Other test kinds run their own receive loop after it.)
std::optional<RunOutcome> ExchangeVersions(page::WebSocketClient& client, TestKind kind,
                                           const SessionOptions& options,
                                           std::chrono::steady_clock::time_point run_end,
                                           const std::vector<RunObserver*>& observers,
                                           std::string* version);

}  // namespace zorvi::pagecli
