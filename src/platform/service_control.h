// Installing, removing and querying the agent's service: the service manager is systemd.
//
// InstallService writes the unit (service_unit.h) for the given program and arguments, has the
// service manager read it, enables the service and starts it. UninstallService asks a running
// service to stop, waits for it (up to kStopTries queries, one second apart), disables it and
// removes the unit. IsServiceInstalled says whether the unit file is there.
//
// Where the Debian package's unit is (system scope), no second unit is written, which would
// hide it: InstallService sets the arguments in a drop-in beside it (none: the drop-in goes),
// enables the service and restarts it, so that the new arguments take effect even though the
// package already started it; UninstallService stops and disables the packaged service,
// removes the drop-in, leaves the unit to the package and says so.
//
// Console words: the system's own messages go to the console sink (standard output), exactly:
//   "%s service installed OK\n", "%s service failed to install. Error %d\n",
//   "Failed to open SCManager\n" (systemctl cannot reach a service manager),
//   "Uninstall service: %s service not found\n", "Stopping service...\n",
//   "Uninstall service: service deleted\n"
// with the service's display name for %s; for the packaged unit also
//   "%s service uses the packaged unit %s\n"
//   "Uninstall service: %s service stopped; its unit %s stays with the zorvi package\n". The reason
//   behind a failure (the file that could not
// be written, the systemctl call that failed) goes to the error sink (standard error).
// Error numbers: errno for a unit file that cannot be written, systemctl's exit status for a
// systemctl call that failed, ENOENT when systemctl cannot be run, ETIMEDOUT when it hung.
//
// Ownership: the controller owns copies of its settings. Thread safety: one thread at a time.
// Failure: a failed install leaves no unit behind (the file appears whole or not at all and is
// removed again when the service manager refuses it); a failed uninstall leaves the service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_unit.h"
#include "platform/systemctl.h"

namespace zorvi::platform {

inline constexpr int kStopTries = 10;
inline constexpr uint32_t kStopTryPauseMs = 1000;

using ConsoleSink = std::function<void(std::string_view text)>;

struct ServiceControlSettings {
  std::string display_name;
  ServiceScope scope = ServiceScope::kSystem;
  std::string unit_directory;
  // Where the Debian package's unit would be; empty: never looked for (user scope).
  std::string packaged_unit_directory;
  SystemctlRunner systemctl;
  ConsoleSink console;  // the system's messages
  ConsoleSink errors;   // the reasons behind failures
};

// For this process: its scope, UnitDirectory(scope), the real systemctl, standard output and
// standard error.
ServiceControlSettings DefaultServiceControl(std::string display_name);

class ServiceController {
 public:
  explicit ServiceController(ServiceControlSettings settings);

  bool IsServiceInstalled() const;
  // 0 when the service was installed (and asked to start); else the error number.
  int InstallService(const std::string& executable, const std::vector<std::string>& arguments);
  // 0 when the service was stopped and removed; else non-zero (1, or the error number).
  int UninstallService();

  std::string unit_path() const { return settings_.unit_directory + "/" + kUnitName; }
  std::string packaged_unit_path() const;
  std::string drop_in_path() const;
  // The package's unit is there (and no unit of "zorvi install" hides it).
  bool UsesPackagedUnit() const;

 private:
  int InstallDropIn(const std::string& executable, const std::vector<std::string>& arguments);
  int UninstallPackaged();
  // Asks the service to stop and waits; true once it has.
  bool StopAndWait();
  enum class State { kStopped, kRunning, kUnknown };
  State QueryState();
  int InstallFailed(int error, const std::string& why);
  // daemon-reload and enable after `written` (the unit or the drop-in, a `what` for the words)
  // was written; when the service manager will not take it, the file goes again and the
  // install fails. Then `start_word` ("start" or "restart"), whose failure only warns.
  int EnableAndStart(const std::string& written, const char* what, const char* start_word);
  // Disables the service and removes its unit; 0 or the error number.
  int RemoveUnit();
  CommandResult Systemctl(const std::vector<std::string>& arguments) const;
  void Print(const std::string& text) const;
  void Explain(const std::string& text) const;

  ServiceControlSettings settings_;
};

}  // namespace zorvi::platform
