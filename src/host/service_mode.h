// The maintenance runs of the agent: "install", "uninstall" and "reinstall" (uninstall, then
// install) of the agent's service, through the platform's service control (systemd).
//
// install: "This service is aleady installed\n" when the unit is there already; else the unit
// runs this program with this command line's own arguments (the keywords left out), and is
// enabled and started. uninstall: stops and removes it. The messages are service_control.h's.
// On a machine with the Debian package's unit, install writes no unit of its own: the package's
// runs this program with these arguments (a drop-in), and is enabled and restarted, so that a
// new option is in force when install returns; uninstall stops and disables it, says so, and
// leaves the unit to the package.
// Exit codes: 0 when the (last) action did what was asked; 1 (or the error number) when the
// service was already installed, not found, or the action failed. The agent itself is never
// started by a maintenance run, so that a service manager never finds a copy it did not start.
//
// Thread safety: the calling thread only.
#pragma once

#include <string>
#include <vector>

#include "host/command_line.h"
#include "platform/service_control.h"

namespace zorvi::host {

inline constexpr const char* kServiceName = "Halvorn Zorvinex (Zorvi)";
inline constexpr const char* kAlreadyInstalledText = "This service is aleady installed\n";

// The arguments the service is to run with: the command line without the program and the
// maintenance keywords.
std::vector<std::string> ServiceArguments(int argc, const char* const* argv);

// Runs the maintenance the settings ask for (uninstall first, for reinstall); the exit code.
int RunMaintenance(const AgentSettings& settings, int argc, const char* const* argv,
                   platform::ServiceControlSettings control);

}  // namespace zorvi::host
