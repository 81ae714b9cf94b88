// plimsek-server's command-line options for the VoIP services: where they listen and the
// impairments that give the agent's VoIP test its ground truth.
//
// Thread safety: call from one thread (start-up). Failure: CLI11 reports bad values through
// the parse; CheckVoipSettings names the first value that cannot be used.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "testserver/common/server_settings.h"

namespace zorvi::testserver {

// Adds the impairment and SIP options to app (the ports are among the common port options).
void AddVoipOptions(CLI::App& app, ServerSettings* settings);
// After the parse: the advertised VoIP ports become the ports the services listen on.
void ApplyVoipPorts(ServerSettings* settings);
// Empty when the VoIP settings can be used.
std::string CheckVoipSettings(const VoipSettings& voip);

}  // namespace zorvi::testserver
