// Start and stop of the agent: the orchestrator and the two loopback listeners, and the
// routing of page messages between them.
//
// StartSoftwareAgent points the engine at the program directory, creates the VarnTestInstance
// and the plain and TLS WebServers on 127.0.0.1 (port and port + 2); StopSoftwareAgent takes
// them down again. Incoming messages go to the instance; outgoing ones are offered to the
// plain listener first and, if it does not own the socket, to the TLS one.
//
// Ownership: the host owns the instance and the listeners between start and stop. The routing
// functions take shared references under a lock and call out without it, so a message that
// arrives while the agent stops is dropped rather than sent to something freed.
// Thread safety: start and stop from one controlling thread; routing from any thread.
#pragma once

#include <memory>
#include <string>

#include "agent/varn_test_instance.h"
#include "host/command_line.h"

namespace zorvi::host {

inline constexpr const char* kListenAddress = "127.0.0.1";

// 0 on success.
int StartSoftwareAgent(AgentSettings* settings);
// Always 0. Stops the listeners first (no new messages), then ends the instance, which waits
// for running tests and file transfers.
int StopSoftwareAgent();

void RouteIncomingMessage(const std::string& text);
void RouteOutgoingMessage(const std::string& text);

// The bound ports of the running listeners (0 while not bound); for tests and the demo.
int PlainListenerPort();
int SecureListenerPort();

// The running orchestrator, for tests that look at its connection records; null when stopped.
std::shared_ptr<agent::VarnTestInstance> CurrentInstanceForTesting();

}  // namespace zorvi::host
