// One route test through the agent: the session every test uses (page_session.h), followed by
// a RouteTracker through the agent's messages for each phase (the server's trace back to this
// machine, then this machine's own trace, when the test is bidirectional) until the last
// phase's report id, an error that ends the test, or the time limit.
//
// A phase that fails still ends with its result, audit and report id, and the next phase still
// runs, so an error message alone does not end the run; an error before any phase started
// (refused parameters, a test that could not initialise) does, after a short wait.
//
// Ownership: observers are borrowed for the call. Thread safety: RunRouteTest runs on the
// calling thread and calls the observers there; RouteTracker is for one thread.
// Failures: never thrown; the outcome says what happened.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "page/cli/page_session.h"
#include "page/cli/request_params.h"
#include "page/cli/route_request.h"
#include "page/cli/route_result.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

struct RoutePhase {
  bool server_trace = false;  // the server traced back to this machine
  bool started = false;
  int percent = 0;
  std::optional<RouteResult> live;    // the hops as the last progress message showed them
  std::optional<RouteResult> result;  // the phase's result message
  std::optional<ReportInfo> report;
  std::optional<std::string> audit;
};

struct RouteOutcome {
  RunStatus status = RunStatus::kOk;
  std::string message;  // what went wrong, for a person; empty when ok
  std::optional<int> error_code;
  std::vector<std::string> errors;  // the agent's error texts, in order
  std::string agent_version;
  std::vector<RoutePhase> phases;
};

// Follows the messages of one run; pure, for tests.
class RouteTracker : public RunFollower {
 public:
  using Phase = RunFollower::State;

  // The phases the request asks for, from its parameters.
  explicit RouteTracker(const ParamList& params);
  Phase Feed(const std::string& message);
  void Take(const std::string& message, const AgentEvent& /*event*/) override { Feed(message); }
  void ConnectionClosed() override;
  void TimeLimitReached() override;
  void LingerEnded() override;
  State state() const override { return phase_; }
  Phase phase() const { return phase_; }
  RouteOutcome Outcome() const;
  const std::vector<RoutePhase>& phases() const { return outcome_.phases; }
  int current() const { return current_; }

 private:
  enum class Ending { kNone, kClosed, kTimeLimit };

  RouteOutcome outcome_;
  int current_ = -1;  // index of the phase that last started
  int reports_ = 0;
  bool unknown_type_ = false;
  Ending ending_ = Ending::kNone;
  Phase phase_ = Phase::kRunning;
};

RouteOutcome RunRouteTest(const ParamList& params, const SessionOptions& options,
                          const std::vector<RunObserver*>& observers);

}  // namespace zorvi::pagecli
