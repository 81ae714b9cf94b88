/*
 * Drives one test conversation with the agent over a WebSocket connection. RunSession connects,
 * optionally runs ExchangeVersions, sends the test request, then receives until the follower
 * reports kDone; Notify hands each message first to the observers and then RunSession passes it to
 * the follower. One deadline, set right after connecting, bounds the whole run including the
 * version exchange. Once the follower first turns to lingering, a shorter deadline also caps the
 * wait. Failures before the request is sent come back as the SessionResult status; later ones live
 * in the follower's outcome, which RunPageTest picks up.
 */
#include "page/cli/page_session.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "page/cli/run_tracker.h"
#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kVersionRequestType = 9;
constexpr int kVersionExchangeCode = 249;
constexpr int kMayProceedCode = 550;
constexpr int kCloseWaitMs = 1000;

// Clamps to zero, so a passed deadline reads as no time left rather than a negative wait.
int MsLeft(SteadyClock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

SteadyClock::time_point After(int ms) {
  return SteadyClock::now() + std::chrono::milliseconds(ms);
}

RunOutcome Failure(TestKind kind, RunStatus status, std::string message) {
  RunOutcome o;
  o.kind = kind;
  o.status = status;
  o.message = std::move(message);
  return o;
}

// Classifies once and hands the same event to every observer in order, so the observers and the
// follower share one reading of each message.
AgentEvent Notify(const std::string& message, const std::vector<RunObserver*>& observers) {
  AgentEvent event = ClassifyAgentMessage(message);
  for (RunObserver* o : observers) o->OnMessage(message, event);
  return event;
}

}  // namespace

std::optional<RunOutcome> ExchangeVersions(page::WebSocketClient& client, TestKind kind,
                                           const SessionOptions& options,
                                           SteadyClock::time_point run_end,
                                           const std::vector<RunObserver*>& observers,
                                           std::string* version) {
  // A request that cannot be built becomes an empty string and takes the failed-send path below.
  const std::string request = page::BuildPageRequest(kVersionRequestType, kVersionExchangeCode,
                                                     std::to_string(options.lowest_version),
                                                     std::to_string(options.highest_version))
                                  .value_or("");
  if (request.empty() || !client.SendText(request)) {
    return Failure(kind, RunStatus::kConnectionDropped,
                   "sending the version exchange failed: " + client.error());
  }
  // The exchange ends at whichever comes first: its own limit or the run's.
  const SteadyClock::time_point end = std::min(run_end, After(options.version_timeout_ms));
  for (;;) {
    std::string message;
    const int left = MsLeft(end);
    // Receive is not called once the deadline has passed. That counts as a timeout, which ends the
    // exchange as a refusal.
    const page::ReceiveStatus status =
        left > 0 ? client.Receive(&message, left) : page::ReceiveStatus::kTimeout;
    if (status == page::ReceiveStatus::kClosed) {
      return Failure(kind, RunStatus::kConnectionDropped,
                     "the agent closed the connection during the version exchange");
    }
    if (status == page::ReceiveStatus::kTimeout) {
      return Failure(kind, RunStatus::kVersionRefused,
                     "the agent did not answer the version exchange");
    }
    const AgentEvent event = Notify(message, observers);
    switch (event.kind) {
      // A version reply only records the version. The loop then waits on for the proceed, an
      // update offer or a refusal.
      case EventKind::kVersionReply:
        *version = event.text;
        break;
      case EventKind::kProceed:
        return std::nullopt;
      case EventKind::kUpdateOffer:
        // A command line has nobody to ask: decline, and ask whether the test may go ahead.
        if (!client.SendText(
                page::BuildPageRequest(kVersionRequestType, kMayProceedCode, {}).value_or(""))) {
          return Failure(kind, RunStatus::kConnectionDropped,
                         "declining the update offer failed: " + client.error());
        }
        break;
      case EventKind::kUpdateRefused:
        return Failure(kind, RunStatus::kVersionRefused,
                       "the agent will not test without an update: " + event.text);
      // Any other message is shown to the observers and otherwise ignored.
      default:
        break;
    }
  }
}

SessionResult RunSession(TestKind kind, const ParamList& params, const SessionOptions& options,
                         const std::vector<RunObserver*>& observers, RunFollower& follower) {
  SessionResult result;
  page::WebSocketClient client;
  if (!client.Connect(options.agent_url, options.client)) {
    result.status = RunStatus::kConnectFailed;
    result.message = "cannot connect to the agent at " + options.agent_url + ": " + client.error();
    return result;
  }
  // Set after the connect succeeds, so connect time is not counted against timeout_ms.
  const SteadyClock::time_point run_end = After(options.timeout_ms);

  if (options.version_check) {
    if (std::optional<RunOutcome> stop =
            ExchangeVersions(client, kind, options, run_end, observers, &result.agent_version)) {
      client.Close(kCloseWaitMs);
      result.status = stop->status;
      result.message = stop->message;
      return result;
    }
  }

  if (!client.SendText(BuildTestRequest(params))) {
    result.status = RunStatus::kConnectionDropped;
    result.message = "sending the test request failed: " + client.error();
    return result;
  }

  std::optional<SteadyClock::time_point> linger_end;
  while (follower.state() != RunFollower::State::kDone) {
    // While lingering, the wait stops at the earlier of the linger end and the run end.
    const SteadyClock::time_point wait_end = linger_end ? std::min(*linger_end, run_end) : run_end;
    const int left = MsLeft(wait_end);
    std::string message;
    const page::ReceiveStatus status =
        left > 0 ? client.Receive(&message, left) : page::ReceiveStatus::kTimeout;
    if (status == page::ReceiveStatus::kMessage) {
      follower.Take(message, Notify(message, observers));
      // The linger deadline is set once, on the first turn to lingering; later messages do not
      // extend it.
      if (follower.state() == RunFollower::State::kLingering && !linger_end) {
        linger_end = After(options.linger_ms);
      }
    } else if (status == page::ReceiveStatus::kClosed) {
      follower.ConnectionClosed();
    } else if (linger_end && MsLeft(*linger_end) == 0 && MsLeft(run_end) > 0) {
      // Reached on a timeout when the linger deadline has passed and run time remains. A timeout
      // with neither deadline passed just waits again.
      follower.LingerEnded();
    } else if (MsLeft(run_end) == 0) {
      // Run time gone counts as the time limit even while lingering. With a 15000 ms linger and
      // only 5000 ms left in the run, the run end comes first.
      follower.TimeLimitReached();
    }
  }
  // The follower may have ended the run on a closed connection, so the close is attempted only
  // while still connected.
  if (client.connected()) client.Close(kCloseWaitMs);
  // Status stays kOk here whatever the follower decided; a failure of the test itself is in the
  // follower's outcome.
  return result;
}

RunOutcome RunPageTest(TestKind kind, const ParamList& params, const SessionOptions& options,
                       const std::vector<RunObserver*>& observers) {
  // The tracker is given the testtype parameter (empty when absent) and the directions that the
  // kind and the params lead it to expect.
  RunTracker tracker(kind, ParamValue(params, "testtype", ""), ExpectedDirections(kind, params));
  const SessionResult session = RunSession(kind, params, options, observers, tracker);
  RunOutcome outcome = session.status == RunStatus::kOk
                           ? tracker.Outcome()
                           : Failure(kind, session.status, session.message);
  // Copied on both paths, so a run that failed after the version exchange still reports the
  // agent's version.
  outcome.agent_version = session.agent_version;
  return outcome;
}

}  // namespace zorvi::pagecli
