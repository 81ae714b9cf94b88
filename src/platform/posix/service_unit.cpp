#include "platform/service_unit.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace zorvi::platform {
namespace {

bool PlainWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:=@+,-").find(c) != std::string_view::npos;
}

// What both kinds of unit share, before and after the lines of the system unit's sandbox.
constexpr const char* kStateLines =
    "Environment=ZORVI_PROGRAM_DIR=%S/zorvi\n"
    "StateDirectory=zorvi\n"
    "WorkingDirectory=%S/zorvi\n";
// The packaged unit's configuration directory, linked into the state directory (with full
// rights, hence "+") where the agent reads its files.
constexpr const char* kPackagedConfigurationLines =
    "ConfigurationDirectory=zorvi\n"
    "ExecStartPre=+/usr/lib/zorvi/config-links /etc/zorvi %S/zorvi\n";
constexpr const char* kLimitLines =
    "TimeoutStartSec=30\n"
    "TimeoutStopSec=10\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "NoNewPrivileges=yes\n"
    "UMask=0077\n";

// The system unit's rights: a user of its own, the two capabilities the tests need, and the
// rest of the machine out of reach. The package's unit has a user made by the package (whose
// group can be given the key file of a certificate); a unit "zorvi install" writes elsewhere
// has a dynamic one.
constexpr const char* kDynamicUser = "DynamicUser=yes\n";
constexpr const char* kPackageUser = "User=zorvi\nGroup=zorvi\n";
constexpr const char* kSystemSandbox =
    "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_NET_RAW\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_NET_RAW\n"
    "ProtectSystem=strict\n"
    "ProtectHome=%s\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n";

// A program that lives in a home directory must stay reachable (read-only) for the service
// to start it at all; everyone else's home stays out of reach.
bool InAHomeDirectory(std::string_view path) {
  for (std::string_view home : {"/home/", "/root/", "/run/user/"}) {
    if (path.substr(0, home.size()) == home) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> QuoteUnitWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
    if (c == 0x7f) return std::nullopt;
    plain = plain && PlainWordCharacter(c);
  }
  if (plain) return std::string(word);
  std::string quoted = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

std::optional<std::string> UnitText(const ServiceUnit& unit) {
  std::optional<std::string> command = QuoteUnitWord(unit.executable);
  if (!command) return std::nullopt;
  for (const std::string& argument : unit.arguments) {
    std::optional<std::string> word = QuoteUnitWord(argument);
    if (!word) return std::nullopt;
    *command += ' ';
    *command += *word;
  }
  std::string description;
  for (char c : unit.description) description += c == '%' ? "%%" : std::string(1, c);
  const bool system = unit.scope == ServiceScope::kSystem;
  std::string text =
      "[Unit]\n"
      "Description=" +
      description +
      "\n"
      "Documentation=man:zorvi(1)\n";
  if (system) text += "After=network-online.target\nWants=network-online.target\n";
  text +=
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" +
      *command + "\n" + kStateLines;
  const bool packaged = system && unit.packaged;
  if (packaged) text += kPackagedConfigurationLines;
  text += kLimitLines;
  if (system) {
    text += packaged ? kPackageUser : kDynamicUser;
    std::string sandbox = kSystemSandbox;
    sandbox.replace(sandbox.find("%s"), 2, InAHomeDirectory(unit.executable) ? "read-only" : "yes");
    text += sandbox;
  }
  text += "\n[Install]\nWantedBy=";
  text += system ? "multi-user.target\n" : "default.target\n";
  return text;
}

std::optional<std::string> DropInText(const std::string& executable,
                                      const std::vector<std::string>& arguments) {
  std::optional<std::string> command = QuoteUnitWord(executable);
  if (!command) return std::nullopt;
  for (const std::string& argument : arguments) {
    std::optional<std::string> word = QuoteUnitWord(argument);
    if (!word) return std::nullopt;
    *command += ' ';
    *command += *word;
  }
  // An empty ExecStart= first: a second ExecStart= would otherwise add a command, not replace it.
  return "[Service]\nExecStart=\nExecStart=" + *command + "\n";
}

std::string PackagedUnitDirectory() {
  if (const char* env = std::getenv(kPackagedUnitDirectoryVariable);
      env != nullptr && *env != '\0') {
    return env;
  }
  return kPackagedUnitDirectory;
}

ServiceScope ScopeForThisProcess() {
  return geteuid() == 0 ? ServiceScope::kSystem : ServiceScope::kUser;
}

std::string UnitDirectory(ServiceScope scope) {
  if (const char* env = std::getenv(kUnitDirectoryVariable); env != nullptr && *env != '\0') {
    return env;
  }
  if (scope == ServiceScope::kSystem) return "/etc/systemd/system";
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    return std::string(config) + "/systemd/user";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/systemd/user";
}

std::string ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool ServiceRunsAsItsOwnUser() {
  return true;
}

}  // namespace zorvi::platform
