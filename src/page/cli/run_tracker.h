// Follows one test run through the agent's messages: collects results, the audit and the
// report id, and decides when the run is over and how it went.
//
// The agent ends a test that ran with the result message of its last direction (no "init=01"),
// then the audit and the report-id message; a test that failed sends its 400/500 message after
// the results and may still post a report; an unknown test type gets three closing messages;
// a test that failed to initialise sends only its error.
//
// Each result is named by its "dir" when it has one, else by the direction the agent announced
// for it (the speed test's progress "d=", the capacity test's "tt=cp" message), else by its place
// among the directions asked for. A result whose "dir" is not the announced direction is the
// previous direction's text sent again (the capacity test resends its last result text when a
// direction fails): it counts as the announced direction without figures, with a warning.
//
// So:
//   kRunning         results are still due;
//   kAwaitingReport  every result is in, only the report id is due (a run that stops here is
//                    still a success, with a warning);
//   kLingering       an error or an unknown test type has decided the outcome; the report id
//                    or the closing message may follow, worth a short wait;
//   kDone            nothing more is expected.
//
// Thread safety: one thread. Failures: none; the outcome says what happened.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "page/cli/agent_event.h"
#include "page/cli/page_session.h"
#include "page/cli/request_params.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

class RunTracker : public RunFollower {
 public:
  enum class Phase { kRunning, kAwaitingReport, kLingering, kDone };

  // test_type: the "testtype" the request carried, for the message about an unknown one;
  // expected: the directions the request asked for, in order, which name the results that do
  // not name their direction themselves.
  RunTracker(TestKind kind, std::string test_type, std::vector<Direction> expected);

  // Takes the next event of the run and answers the phase after it.
  Phase Feed(const AgentEvent& event);
  // How the wait for the next event ended, when it ended without one; each ends the run.
  void ConnectionClosed() override;
  void TimeLimitReached() override;
  void LingerEnded() override;

  // The session's view: the event, and whether more is due.
  void Take(const std::string& /*message*/, const AgentEvent& event) override { Feed(event); }
  State state() const override;

  Phase phase() const { return phase_; }
  // What the run came to; meaningful at any phase (a run not yet over reads as timed out).
  RunOutcome Outcome() const;

 private:
  enum class Ending { kNone, kClosed, kTimeLimit };

  // The result as the run names it (see above).
  DirectionResult NamedResult(const DirectionResult& sent);

  TestKind kind_;
  std::string test_type_;
  std::vector<Direction> expected_;
  Phase phase_ = Phase::kRunning;
  Ending ending_ = Ending::kNone;
  Phase phase_at_ending_ = Phase::kRunning;
  bool unknown_type_ = false;
  std::optional<int> error_code_;
  std::string error_text_;
  std::optional<Direction> announced_;  // since the last result
  std::vector<DirectionResult> results_;
  std::vector<std::string> warnings_;
  std::optional<ReportInfo> report_;
  std::optional<std::string> audit_;
};

}  // namespace zorvi::pagecli
