// The systemd unit that runs the agent as a service: its text, the quoting of its command line
// and where it lives.
//
// A system unit (written by root) runs the agent under a dynamic user with only the two
// capabilities its tests need (CAP_NET_BIND_SERVICE for the DHCP client port 68, CAP_NET_RAW
// for ICMP echo with a TTL) and the usual sandbox (homes hidden, or read-only when the program
// itself lives in one, since a hidden program cannot be started); a user unit (written by
// anyone else) runs it in the user's own service manager, which can grant no capabilities.
// Both are Type=notify (the agent reports READY=1 once both listeners are up) and keep
// log.txt, varnaquil.cfg and the updater's files in the service's state directory, which the
// agent is pointed at through ZORVI_PROGRAM_DIR.
//
// The Debian package's unit (packaged) runs the agent as the package's own system user, zorvi,
// and keeps its configuration in /etc/zorvi (zorvi.conf and a certificate of the provider's
// own), linked into the state directory before each start. On a machine that has it, "zorvi
// install" does not write a second unit but sets its arguments in a drop-in (DropInText).
//
// Thread safety: pure functions (UnitDirectory reads the environment).
// Failure: UnitText refuses arguments that a unit line cannot carry (line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::platform {

enum class ServiceScope { kSystem, kUser };

inline constexpr const char* kUnitName = "zorvi.service";
// Tests (and packagers) point install and uninstall at another unit directory.
inline constexpr const char* kUnitDirectoryVariable = "ZORVI_UNIT_DIR";

struct ServiceUnit {
  std::string description;  // the service's display name
  std::string executable;   // absolute path of the program the unit runs
  std::vector<std::string> arguments;
  ServiceScope scope = ServiceScope::kSystem;
  bool packaged = false;  // the Debian package's unit (system scope only)
};

// Where the Debian package puts its unit; tests point it elsewhere with the variable.
inline constexpr const char* kPackagedUnitDirectory = "/usr/lib/systemd/system";
inline constexpr const char* kPackagedUnitDirectoryVariable = "ZORVI_PACKAGED_UNIT_DIR";
// The drop-in "zorvi install" writes beside a packaged unit:
// <unit directory>/zorvi.service.d/zorvi-install.conf.
inline constexpr const char* kDropInDirectoryName = "zorvi.service.d";
inline constexpr const char* kInstallDropInName = "zorvi-install.conf";

// The unit file. Null when an argument holds a line break or another control character other
// than a tab (a unit line cannot carry it).
std::optional<std::string> UnitText(const ServiceUnit& unit);

// One word of an ExecStart line that systemd reads back as exactly `word`: plain words as they
// are, anything else in double quotes with '\' and '"' escaped; '%' and '$' doubled so that
// neither a specifier nor a variable is expanded. Null for a word with a line break.
std::optional<std::string> QuoteUnitWord(std::string_view word);

// The drop-in that runs the packaged unit's agent with these arguments (its ExecStart line
// replaced). Null when an argument cannot be carried, as for UnitText.
std::optional<std::string> DropInText(const std::string& executable,
                                      const std::vector<std::string>& arguments);

// ZORVI_PACKAGED_UNIT_DIR when set; else kPackagedUnitDirectory.
std::string PackagedUnitDirectory();

// System scope for root, user scope for everyone else.
ServiceScope ScopeForThisProcess();

// ZORVI_UNIT_DIR when set; else /etc/systemd/system (system scope) or the user's
// $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user without it).
std::string UnitDirectory(ServiceScope scope);

// The full path of the running program (/proc/self/exe); empty on failure.
std::string ExecutablePath();

// Whether the service runs the program as a user of its own, who must be let through every
// folder down to it and be allowed to run it (the systemd unit here); false where the service
// runs under the system's own account (Windows' LocalSystem), which no such check concerns.
bool ServiceRunsAsItsOwnUser();

}  // namespace zorvi::platform
