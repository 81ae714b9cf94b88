// The agent log: "log.txt" in the program directory.
//
// Printf-style lines from the agent layer (host, local server, orchestrator, wrappers), written
// exactly as given: no time stamp, no added newline. The file is truncated on the first line of
// the process; each line is then one open-append-close, so lines from different threads may
// interleave but none is lost. The agent switches the log off one second after a direct start,
// so the file records the start-up only.
//
// Thread safety: any thread. Failure: a line that cannot be written is dropped silently.
#pragma once

#include <string>

#include "base/printf_format.h"

namespace zorvi::platform {

void AgentLog(const char* format, ...) ZORVI_PRINTF_FORMAT(1, 2);

// What the operator must see whenever it happens: security refusals and start-up failures. The
// line goes to the agent log (while it is on) and, whatever the log's switch, to standard error
// with "zorvi: " in front, so that a service's refusals reach its journal although the log is
// switched off one second after the start.
void AgentWarning(const char* format, ...) ZORVI_PRINTF_FORMAT(1, 2);

// Switches the log on or off (it starts on).
void SetAgentLogEnabled(bool enabled);
bool AgentLogEnabled();

// The file used: program directory + "/log.txt" unless a test set another path (the first line
// after SetAgentLogPathForTesting truncates that file).
std::string AgentLogPath();
void SetAgentLogPathForTesting(const std::string& path);

// Also copies every line to standard error (for debugging a test); off by default.
void SetAgentLogMirror(bool mirror);

}  // namespace zorvi::platform
