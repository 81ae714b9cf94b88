// Who and where this process is: the program directory, the host name and a stable machine
// identifier.
//
// Thread safety: all functions may be called from any thread. Failures give empty texts.
#pragma once

#include <string>

namespace zorvi::platform {

// The directory of the running executable, without a trailing '/'. The environment variable
// ZORVI_PROGRAM_DIR, when set and non-empty, takes its place (tests run several agents at once,
// each with its own log.txt and varnaquil.cfg).
std::string ProgramDirectory();

// The host name (gethostname), empty on failure.
std::string HostName();

// A stable per-machine text: /etc/machine-id, else /var/lib/dbus/machine-id, trimmed; empty when
// neither exists.
std::string MachineIdentifier();

// Reads the first line of a machine-id style file, trimmed of white space; empty on failure.
std::string ReadIdentifierFile(const std::string& path);

}  // namespace zorvi::platform
