/*
 * Turns the agent's stream of classified events into the state of one run and, when asked, into a
 * RunOutcome. Feed moves the phase forward on each event and names each result through NamedResult
 * before storing it. ConnectionClosed and TimeLimitReached record how a wait ended and keep the
 * phase it interrupted; LingerEnded only closes a lingering run. Outcome reads all of this back,
 * picks one status by a fixed order of precedence and adds warnings. Once the phase is kDone,
 * later events and endings change nothing.
 */
#include "page/cli/run_tracker.h"

#include <utility>

namespace zorvi::pagecli {
namespace {

// The efficiency test's stand-in audit when the page asked for no report.
constexpr std::string_view kNoAudit = "-1";

}  // namespace

RunTracker::RunTracker(TestKind kind, std::string test_type, std::vector<Direction> expected)
    : kind_(kind), test_type_(std::move(test_type)), expected_(std::move(expected)) {}

// Events after kDone are dropped, so a late error or message cannot alter the outcome of a
// finished run.
RunTracker::Phase RunTracker::Feed(const AgentEvent& event) {
  if (phase_ == Phase::kDone) return phase_;
  switch (event.kind) {
    case EventKind::kProgress:
    case EventKind::kDirectionStart:
      // A progress or direction-start event that carries no direction leaves the earlier
      // announcement in place.
      if (event.progress.direction) announced_ = event.progress.direction;
      break;
    case EventKind::kResult:
      // NamedResult reads announced_ and the count of stored results, so it runs before the push
      // and before the reset below; the reset makes an announcement name only the next result.
      results_.push_back(NamedResult(event.result));
      announced_.reset();
      // Only the last result, the one with more_follows false, moves a running test on. A result
      // arriving in kLingering or kAwaitingReport leaves the phase as it is.
      if (!event.result.more_follows && phase_ == Phase::kRunning) {
        phase_ = Phase::kAwaitingReport;
      }
      break;
    case EventKind::kAudit:
      // The placeholder leaves audit_ empty, which also keeps the report-id warning in Outcome
      // from firing.
      if (event.text != kNoAudit) audit_ = event.text;
      break;
    case EventKind::kReportId:
      // A report id ends the run from any earlier phase, including kLingering after an error.
      report_ = event.report;
      phase_ = Phase::kDone;
      break;
    case EventKind::kError:
      // The first error is the cause; later ones are consequences.
      if (!error_code_) {
        error_code_ = event.code;
        error_text_ = event.text;
      }
      // An error even while awaiting the report makes the run linger, so a report id or closing
      // message that follows can still be taken in.
      phase_ = Phase::kLingering;
      break;
    case EventKind::kUnknownTestType:
      unknown_type_ = true;
      phase_ = Phase::kLingering;
      break;
    case EventKind::kEndOfTest:
      phase_ = Phase::kDone;
      break;
    default:
      break;
  }
  return phase_;
}

// A result whose "dir" differs from an announced direction is treated as a repeat: it keeps only
// the announced direction and more_follows, with no figures, so Outcome later reports missing
// bandwidth. Otherwise a result without "dir" takes the announced direction, else the expected
// direction at its index. For example, with expected {download, upload} and one result stored, an
// unnamed result becomes upload. Beyond the expected list it keeps the direction it was parsed
// with.
DirectionResult RunTracker::NamedResult(const DirectionResult& sent) {
  if (announced_ && sent.direction_sent && sent.direction != *announced_) {
    warnings_.push_back("the agent sent the " + std::string(DirectionName(sent.direction)) +
                        " result again for the " + std::string(DirectionName(*announced_)) +
                        ", which it did not measure");
    DirectionResult stale;
    stale.direction = *announced_;
    stale.more_follows = sent.more_follows;
    return stale;
  }
  DirectionResult r = sent;
  if (!r.direction_sent) {
    if (announced_) {
      r.direction = *announced_;
    } else if (results_.size() < expected_.size()) {
      r.direction = expected_[results_.size()];
    }
  }
  return r;
}

// kAwaitingReport counts as running, so the session keeps waiting for the report id.
RunFollower::State RunTracker::state() const {
  switch (phase_) {
    case Phase::kLingering:
      return State::kLingering;
    case Phase::kDone:
      return State::kDone;
    case Phase::kRunning:
    case Phase::kAwaitingReport:
      break;
  }
  return State::kRunning;
}

// phase_at_ending_ keeps the interrupted phase because Outcome needs it to tell a dropped run from
// one that only lacked its report id.
void RunTracker::ConnectionClosed() {
  if (phase_ == Phase::kDone) return;
  ending_ = Ending::kClosed;
  phase_at_ending_ = phase_;
  phase_ = Phase::kDone;
}

void RunTracker::TimeLimitReached() {
  if (phase_ == Phase::kDone) return;
  ending_ = Ending::kTimeLimit;
  phase_at_ending_ = phase_;
  phase_ = Phase::kDone;
}

// A running or awaiting run keeps its phase here, so it still reads as timed out or, when
// awaiting, is judged by its results.
void RunTracker::LingerEnded() {
  if (phase_ == Phase::kLingering) phase_ = Phase::kDone;
}

RunOutcome RunTracker::Outcome() const {
  RunOutcome o;
  o.kind = kind_;
  o.results = results_;
  o.report = report_;
  o.audit = audit_;
  // After an ending, phase_ is kDone, so the phase that was interrupted decides the status.
  const Phase phase = ending_ == Ending::kNone ? phase_ : phase_at_ending_;

  // Precedence runs in this order: unknown test type, then the first agent error, then a closed
  // connection, then a run still in kRunning (timed out, which also covers a run not yet over),
  // then missing results. A run passing every check keeps the status RunOutcome starts with.
  if (unknown_type_) {
    o.status = RunStatus::kUnknownTestType;
    o.message = "the agent does not know the test type \"" + test_type_ +
                "\" (it sent the closing messages of an unknown test)";
  } else if (error_code_) {
    o.status = RunStatus::kAgentError;
    o.error_code = error_code_;
    o.message = error_text_.empty() ? "the agent reported an error without a text" : error_text_;
  } else if (ending_ == Ending::kClosed) {
    o.status = RunStatus::kConnectionDropped;
    o.message = phase == Phase::kAwaitingReport
                    ? "the agent closed the connection before it sent the report id"
                    : "the agent closed the connection before the test ended";
  } else if (phase == Phase::kRunning) {
    o.status = RunStatus::kTimedOut;
    o.message = "the test did not end within the time limit";
  } else if (results_.empty()) {
    o.status = RunStatus::kMissingResults;
    o.message = "the agent sent no result";
  } else {
    // The first result without bandwidth gives the message. For example, a measured download
    // followed by a repeated text renamed upload gives "no bandwidth was measured for the upload".
    for (const DirectionResult& r : results_) {
      if (!r.bandwidth_kbps) {
        o.status = RunStatus::kMissingResults;
        o.message = "no bandwidth was measured for the " + std::string(DirectionName(r.direction));
        break;
      }
    }
  }

  o.warnings = warnings_;
  // A time limit reached while awaiting the report does not change the status; it only adds this
  // warning.
  if (ending_ == Ending::kTimeLimit && phase == Phase::kAwaitingReport) {
    o.warnings.push_back("no report id arrived within the time limit");
  }
  if (report_ && report_->report_id == -1 && audit_) {
    o.warnings.push_back("the agent could not post the report (report id -1)");
  }
  return o;
}

}  // namespace zorvi::pagecli
