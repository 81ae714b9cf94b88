/*
 * Turns an install, uninstall or reinstall request into calls on the platform's service
 * controller. The installed service's command line is this run's arguments minus the maintenance
 * keywords. RunMaintenance uninstalls before it installs, which gives reinstall its order, and
 * only a system-scope service run as its own user has its program's path checked first.
 */
#include "host/service_mode.h"

#include <strings.h>

#include "host/service_program_check.h"

namespace zorvi::host {

// Index 0, the program, is skipped; null entries are dropped. Keywords match in any letter case
// and are removed, other words keep their order: {"zorvi", "Install", "-p1"} gives {"-p1"}.
std::vector<std::string> ServiceArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const char* word = argv[i];
    if (strcasecmp(word, "install") == 0 || strcasecmp(word, "uninstall") == 0 ||
        strcasecmp(word, "reinstall") == 0) {
      continue;
    }
    arguments.emplace_back(word);
  }
  return arguments;
}

int RunMaintenance(const AgentSettings& settings, int argc, const char* const* argv,
                   platform::ServiceControlSettings control) {
  // These are copied out before control is moved into the controller, which leaves control
  // unusable.
  platform::ConsoleSink console = control.console;
  const platform::ConsoleSink errors = control.errors;
  const platform::ServiceScope scope = control.scope;
  platform::ServiceController service(std::move(control));
  int code = 0;
  // For reinstall, a failed uninstall's code is overwritten by install's below, so the exit code
  // is install's.
  if (settings.uninstall) code = service.UninstallService() == 0 ? 0 : 1;
  if (settings.install) {
    if (service.IsServiceInstalled()) {
      if (console) console(kAlreadyInstalledText);
      return 1;
    }
    const std::string executable = platform::ExecutablePath();
    // The path check runs only when the service runs as a user of its own; otherwise the problem
    // is empty and install goes ahead.
    if (const std::string problem = platform::ServiceRunsAsItsOwnUser()
                                        ? ServiceProgramProblem(executable, scope)
                                        : std::string();
        !problem.empty()) {
      if (errors) errors(problem);
      return 1;
    }
    code = service.InstallService(executable, ServiceArguments(argc, argv));
  }
  return code;
}

}  // namespace zorvi::host
