// One firewall test through the agent: connect, the version exchange, the type 12 request, then
// the agent's messages until the report id (or an error and a short linger, the closing
// messages of an unknown test type, a closed connection or the time limit).
//
// Ownership: the session owns its connection; observers are borrowed for the call.
// Thread safety: runs on the calling thread and calls the observers there. Failures: never
// thrown; the outcome's status and message tell.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "page/cli/firewall_result.h"
#include "page/cli/page_session.h"
#include "page/cli/request_params.h"

namespace zorvi::pagecli {

struct FirewallObserver {
  // Every message, with what it means (for --verbose).
  std::function<void(const std::string& message, const AgentEvent& event)> on_message;
  std::function<void(const FirewallProgressInfo& progress)> on_progress;
};

FirewallOutcome RunFirewallTest(const ParamList& params, const SessionOptions& options,
                                const FirewallObserver& observer);

// What one agent message means to the firewall run, as the session reads it.
struct FirewallEvent {
  AgentEvent event;
  std::optional<FirewallProgressInfo> progress;  // 104 with the firewall's fields
  std::optional<FirewallLists> lists;            // 107 whose body opens with "op="
};
FirewallEvent ClassifyFirewallMessage(const std::string& message);

}  // namespace zorvi::pagecli
