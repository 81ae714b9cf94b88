// One firewall test through the agent: the session every test uses (page_session.h), followed
// by a FirewallTracker until the report id (or an error and a short linger, the closing
// messages of an unknown test type, a closed connection or the time limit).
//
// Ownership: observers are borrowed for the call. Thread safety: runs on the calling thread and
// calls the observers there; FirewallTracker is for one thread. Failures: never thrown; the
// outcome's status and message tell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "page/cli/firewall_result.h"
#include "page/cli/page_session.h"
#include "page/cli/request_params.h"

namespace zorvi::pagecli {

// What one agent message means to the firewall run.
struct FirewallEvent {
  AgentEvent event;
  std::optional<FirewallProgressInfo> progress;  // 104 with the firewall's fields
  std::optional<FirewallLists> lists;            // 107 whose body opens with "op="
};
FirewallEvent ClassifyFirewallMessage(const std::string& message);

// Follows a firewall run: the ports to test from the start text, the final lists, the audit,
// the report id. An error before the test started ends the run; one after it still brings the
// lists and the report id.
class FirewallTracker : public RunFollower {
 public:
  // timeout_ms: the run's time limit, for the message when it is reached.
  explicit FirewallTracker(int timeout_ms) : timeout_ms_(timeout_ms) {}
  void Take(const std::string& message, const AgentEvent& event) override;
  void ConnectionClosed() override;
  void TimeLimitReached() override;
  void LingerEnded() override { state_ = State::kDone; }
  State state() const override { return state_; }
  FirewallOutcome Outcome() const;

 private:
  const int timeout_ms_;
  State state_ = State::kRunning;
  bool unknown_type_ = false;
  FirewallOutcome outcome_;
};

FirewallOutcome RunFirewallTest(const ParamList& params, const SessionOptions& options,
                                const std::vector<RunObserver*>& observers);

}  // namespace zorvi::pagecli
