// Start and stop of the agent: the orchestrator and the two loopback listeners, and the
// routing of page messages between them.
//
// StartSoftwareAgent points the engine at the program directory, creates the VarnTestInstance
// and the plain and TLS WebServers on 127.0.0.1 (port and port + 2), which list their
// connections in one ConnectionRegistry; StopSoftwareAgent takes them down again. Incoming
// messages go to the instance with their connection id; outgoing ones go by that id through
// the registry to the connection, whichever listener accepted it.
//
// Ownership: the host owns the instance, the registry and the listeners between start and
// stop. The routing functions take shared references under a lock and call out without it, so
// a message that arrives while the agent stops is dropped rather than sent to something freed.
// Thread safety: start and stop from one controlling thread; routing from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/varn_test_instance.h"
#include "host/command_line.h"

namespace zorvi::host {

inline constexpr const char* kListenAddress = "127.0.0.1";
// How long a stop waits for running tests to end (terminated) before it takes the listeners
// down: they report to their pages meanwhile.
inline constexpr int kStopGraceMs = 3000;

// 0 on success. Adds the settings file's lists (program directory) to the settings. -1, with
// the reason on standard error, when an allowed origin is no origin (wsserver/origin.h).
int StartSoftwareAgent(AgentSettings* settings);
// Always 0. Terminates running tests and file transfers (up to kStopGraceMs for them to end and
// tell their pages), then stops the listeners (no new messages), then ends the instance.
int StopSoftwareAgent();

// A complete text message from a page connection (a listener's router).
void RouteIncomingMessage(int connection_id, std::string_view text);
// A connection has opened with this Origin header ("" without one): its address space is
// decided for all its requests.
void RouteConnectionOpened(int connection_id, std::string_view origin);
// A connection's session has ended: its record goes.
void RouteConnectionClosed(int connection_id);
// A message for a page connection (the instance's router); dropped when the connection has
// gone or the agent is stopped.
void RouteOutgoingMessage(int connection_id, const std::string& text);

// The bound ports of the running listeners (0 while not bound); for tests and the demo.
int PlainListenerPort();
int SecureListenerPort();

// Page connections with a record, and test and file threads running (0 while stopped); for
// the status command.
size_t ConnectionCount();
size_t RunningWorkers();

// The running orchestrator, for tests that look at its connection records; null when stopped.
std::shared_ptr<agent::VarnTestInstance> CurrentInstanceForTesting();

}  // namespace zorvi::host
