#include "page/cli/firewall_session.h"

#include <chrono>
#include <optional>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kCloseWaitMs = 1000;
constexpr int kProgressCode = 104;
constexpr int kResultCode = 107;
constexpr int kNormalType = 1;

int MsLeft(SteadyClock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

SteadyClock::time_point After(int ms) {
  return SteadyClock::now() + std::chrono::milliseconds(ms);
}

// Takes one event; true when nothing more is expected.
bool Take(const FirewallEvent& e, FirewallOutcome* o, bool* lingering, bool* unknown) {
  if (e.lists) o->lists = e.lists;
  switch (e.event.kind) {
    case EventKind::kStarted:
      o->ports_to_test = o->ports_to_test.value_or(0);
      for (const auto& [key, value] : page::SplitParams(e.event.text)) {
        if (key == "ptbt") {
          if (const std::optional<int64_t> n = ParseInteger(value)) o->ports_to_test = n;
        }
      }
      return false;
    case EventKind::kAudit:
      o->audit = e.event.text;
      return false;
    case EventKind::kReportId:
      o->report = e.event.report;
      return true;
    case EventKind::kError:
      if (!o->error_code) {
        o->error_code = e.event.code;
        o->message = e.event.text;
      }
      // An error before the test started (its request could not be read) is the last word; a
      // test that failed while running still sends its lists and report id.
      if (!o->ports_to_test) return true;
      *lingering = true;
      return false;
    case EventKind::kUnknownTestType:
      *unknown = true;
      *lingering = true;
      return false;
    case EventKind::kEndOfTest:
      return *unknown;
    default:
      return false;
  }
}

void Decide(FirewallOutcome* o, bool unknown) {
  if (unknown) {
    o->status = RunStatus::kUnknownTestType;
    o->message = "the agent does not know the test type \"firewall\"";
  } else if (o->error_code) {
    o->status = RunStatus::kAgentError;
  } else if (!o->lists) {
    o->status = RunStatus::kMissingResults;
    o->message = "the test ended without the lists of open and blocked ports";
  }
}

}  // namespace

FirewallEvent ClassifyFirewallMessage(const std::string& message) {
  FirewallEvent e;
  e.event = ClassifyAgentMessage(message);
  if (!message.starts_with(page::kAgentMarker)) return e;
  const std::optional<page::PageMessage> m = page::ParsePageMessage(message);
  if (!m || m->header.type != kNormalType) return e;
  if (m->header.code == kProgressCode) {
    e.progress = ParseFirewallProgress(m->field1, m->field2);
  } else if (m->header.code == kResultCode && m->field1.starts_with("op=")) {
    e.lists = ParseFirewallLists(m->field1);
  }
  return e;
}

FirewallOutcome RunFirewallTest(const ParamList& params, const SessionOptions& options,
                                const FirewallObserver& observer) {
  FirewallOutcome o;
  page::WebSocketClient client;
  if (!client.Connect(options.agent_url, options.client)) {
    o.status = RunStatus::kConnectFailed;
    o.message = "cannot connect to the agent at " + options.agent_url + ": " + client.error();
    return o;
  }
  const SteadyClock::time_point run_end = After(options.timeout_ms);
  if (options.version_check) {
    if (std::optional<RunOutcome> stop =
            ExchangeVersions(client, TestKind::kSpeed, options, run_end, {}, &o.agent_version)) {
      client.Close(kCloseWaitMs);
      o.status = stop->status;
      o.message = stop->message;
      return o;
    }
  }
  if (!client.SendText(BuildTestRequest(params))) {
    o.status = RunStatus::kConnectionDropped;
    o.message = "sending the test request failed: " + client.error();
    return o;
  }
  bool lingering = false, unknown = false, done = false;
  std::optional<SteadyClock::time_point> linger_end;
  while (!done) {
    const SteadyClock::time_point wait_end = linger_end ? std::min(*linger_end, run_end) : run_end;
    const int left = MsLeft(wait_end);
    std::string message;
    const page::ReceiveStatus status =
        left > 0 ? client.Receive(&message, left) : page::ReceiveStatus::kTimeout;
    if (status == page::ReceiveStatus::kClosed) {
      if (!o.lists && !o.error_code && !unknown) {
        o.status = RunStatus::kConnectionDropped;
        o.message = "the agent closed the connection before the test ended";
        return o;
      }
      o.warnings.push_back("the agent closed the connection before the report id");
      break;
    }
    if (status == page::ReceiveStatus::kTimeout) {
      if (linger_end && MsLeft(run_end) > 0) break;  // the linger after an error ended
      if (o.lists || o.error_code) {
        o.warnings.push_back("no report id within the time limit");
        break;
      }
      o.status = RunStatus::kTimedOut;
      o.message = "the test did not end within " + std::to_string(options.timeout_ms) + " ms";
      client.Close(kCloseWaitMs);
      return o;
    }
    const FirewallEvent e = ClassifyFirewallMessage(message);
    if (observer.on_message) observer.on_message(message, e.event);
    if (e.progress && observer.on_progress) observer.on_progress(*e.progress);
    done = Take(e, &o, &lingering, &unknown);
    if (lingering && !linger_end) linger_end = After(options.linger_ms);
  }
  if (client.connected()) client.Close(kCloseWaitMs);
  Decide(&o, unknown);
  return o;
}

}  // namespace zorvi::pagecli
