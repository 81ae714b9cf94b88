// The agent's service on Windows: the service control manager. The service runs the program's
// own image with the install command line's arguments on its command line, so that every start
// of the service, by the manager or at boot, runs the agent with them (the Linux unit's
// ExecStart line does the same). It runs as LocalSystem, starts with the machine, and a failure
// to start does not stop the boot.
//
// The image path is quoted: an unquoted path with a space ("C:\Program Files\...") would have
// the manager try "C:\Program.exe" first, which any user who may write to C:\ could plant.
#include "platform/service_control.h"

#include <windows.h>

#include <cstdio>

#include "command_line_text.h"
#include "platform/clock.h"
#include "platform/service_unit.h"

namespace zorvi::platform {
namespace {

class Handle {
 public:
  explicit Handle(SC_HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// The manager holds its start lock while it starts the services of a boot, one after the other
// (Wine's does so at the start of every session of a prefix, and its StartService waits 3 s for
// the lock before it gives up); a start asked for meanwhile fails with
// ERROR_SERVICE_DATABASE_LOCKED, and is asked again until the lock is free: at most kStartTries
// times, a second apart.
constexpr int kStartTries = 30;
constexpr uint32_t kStartTryPauseMs = 1000;

// Starts the service; ERROR_SUCCESS also when it runs already (the manager or someone else
// started it first), else the manager's error.
DWORD Start(SC_HANDLE service) {
  DWORD error = ERROR_SUCCESS;
  for (int i = 0; i < kStartTries; ++i) {
    if (i > 0) SleepMs(kStartTryPauseMs);
    // The arguments are on its command line already; the start passes none of its own.
    if (StartServiceA(service, 0, nullptr)) return ERROR_SUCCESS;
    error = GetLastError();
    if (error == ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SUCCESS;
    if (error != ERROR_SERVICE_DATABASE_LOCKED) break;
  }
  return error;
}

std::string Printed(const char* format, const std::string& text) {
  char line[512];
  std::snprintf(line, sizeof(line), format, text.c_str());
  return line;
}

}  // namespace

std::string ExecutablePath() {
  char path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return std::string(path, n);
}

bool ServiceRunsAsItsOwnUser() {
  return false;
}

ServiceControlSettings DefaultServiceControl(std::string display_name) {
  ServiceControlSettings s;
  s.display_name = std::move(display_name);
  // One service manager for the machine; installing needs an administrator.
  s.scope = ServiceScope::kSystem;
  s.console = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  s.errors = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return s;
}

ServiceController::ServiceController(ServiceControlSettings settings)
    : settings_(std::move(settings)) {}

std::string ServiceController::packaged_unit_path() const {
  return {};
}
std::string ServiceController::drop_in_path() const {
  return {};
}
bool ServiceController::UsesPackagedUnit() const {
  return false;
}

bool ServiceController::IsServiceInstalled() const {
  Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  Handle service(OpenServiceA(manager.get(), settings_.display_name.c_str(), SERVICE_QUERY_STATUS));
  return static_cast<bool>(service);
}

int ServiceController::InstallService(const std::string& executable,
                                      const std::vector<std::string>& arguments) {
  const std::string& name = settings_.display_name;
  Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    const int error = static_cast<int>(GetLastError());
    Print("Failed to open SCManager\n");
    Print(Printed("%s service failed to install. Error ", name) + std::to_string(error) + "\n");
    return error;
  }
  std::string command = CommandLineText(executable, arguments);
  Handle service(CreateServiceA(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const int error = static_cast<int>(GetLastError());
    Print(Printed("%s service failed to install. Error ", name) + std::to_string(error) + "\n");
    return error;
  }
  Print(Printed("%s service installed OK\n", name));
  if (const DWORD error = Start(service.get()); error != ERROR_SUCCESS) {
    Explain("The service was installed but did not start (error " + std::to_string(error) + ")\n");
  }
  return 0;
}

int ServiceController::UninstallService() {
  const std::string& name = settings_.display_name;
  Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    Print("Failed to open SCManager\n");
    return static_cast<int>(GetLastError());
  }
  Handle service(
      OpenServiceA(manager.get(), name.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    Print(Printed("Uninstall service: %s service not found\n", name));
    return 1;
  }
  SERVICE_STATUS status{};
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  for (int i = 0; i < kStopTries; ++i) {
    if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_STOPPED) {
      if (!DeleteService(service.get())) {
        const int error = static_cast<int>(GetLastError());
        Explain("The service manager would not delete the service (error " + std::to_string(error) +
                ")\n");
        return error;
      }
      Print("Uninstall service: service deleted\n");
      return 0;
    }
    Print("Stopping service...\n");
    SleepMs(kStopTryPauseMs);
  }
  Explain("The service did not stop within " + std::to_string(kStopTries) +
          " queries; it stays installed\n");
  return 1;
}

void ServiceController::Print(const std::string& text) const {
  if (settings_.console) settings_.console(text);
}

void ServiceController::Explain(const std::string& text) const {
  if (settings_.errors) settings_.errors(text);
}

}  // namespace zorvi::platform
