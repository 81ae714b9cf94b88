/*
 * Installs and uninstalls the agent as a systemd service by writing unit files and driving
 * systemctl through the settings' callable, which reports each call as a CommandResult. Two
 * installation paths exist: a unit of its own in unit_directory, or, when a system-scope packaged
 * unit exists and no own unit does, a drop-in that overrides only its command line. Both paths
 * write through WriteWhole and finish in EnableAndStart, which removes the written file again if
 * systemctl rejects it. Uninstalling probes systemctl, stops the service and waits for it, then
 * disables it and removes whichever file the install wrote. Messages go to the console and errors
 * callables, each optional.
 */
#include "platform/service_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace zorvi::platform {
namespace {

constexpr const char* kUnitHeader =
    "# Written by \"zorvi install\"; \"zorvi uninstall\" stops the service and removes it.\n";
constexpr const char* kDropInHeader =
    "# Written by \"zorvi install\": the packaged zorvi.service runs the agent with these\n"
    "# arguments. \"zorvi uninstall\" removes this file; the unit stays with the package.\n";

// A command counts as successful only when it ran and exited with status 0.
bool Succeeded(const CommandResult& r) {
  return r.ran && r.exit_code == 0;
}

// Called only after a failure: a command that never ran gives ENOENT, a positive status is
// returned as it is, and a negative one (did not finish) gives ETIMEDOUT.
int ErrorOf(const CommandResult& r) {
  if (!r.ran) return ENOENT;
  return r.exit_code > 0 ? r.exit_code : ETIMEDOUT;
}

// Builds text such as "systemctl enable zorvi.service: exit status 1" for error messages.
std::string Describe(const std::vector<std::string>& arguments, const CommandResult& r) {
  std::string call = "systemctl";
  for (const std::string& a : arguments) call += " " + a;
  if (!r.ran) return call + ": cannot run systemctl";
  if (r.exit_code < 0) return call + ": did not finish";
  return call + ": exit status " + std::to_string(r.exit_code);
}

// Writes the whole text to a new file beside path and renames it over path, so the unit is
// either there whole or not at all. 0 or errno.
int WriteWhole(const std::string& path, const std::string& text) {
  // The pid in the name keeps two processes installing at once from sharing one temporary file.
  const std::string temporary = path + ".part-" + std::to_string(getpid());
  // O_EXCL fails on a leftover temporary file rather than writing into it.
  UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return errno;
  size_t done = 0;
  int error = 0;
  // Retries after EINTR and short writes until every byte is written or a real error occurs.
  while (done < text.size() && error == 0) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  // A unit is read by the service manager, whatever this process's umask says.
  if (error == 0 && fchmod(fd.get(), 0644) != 0) error = errno;
  if (error == 0 && fsync(fd.get()) != 0) error = errno;
  // Closes the file before the rename so only a complete, synced file takes the final name.
  fd.Reset();
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and path is left as it was.
  if (error != 0) unlink(temporary.c_str());
  return error;
}

}  // namespace

// User scope is chosen when the process is not root; only system scope looks for a packaged unit
// directory.
ServiceControlSettings DefaultServiceControl(std::string display_name) {
  ServiceControlSettings s;
  s.display_name = std::move(display_name);
  s.scope = ScopeForThisProcess();
  s.unit_directory = UnitDirectory(s.scope);
  if (s.scope == ServiceScope::kSystem) s.packaged_unit_directory = PackagedUnitDirectory();
  s.systemctl = RealSystemctl(s.scope == ServiceScope::kUser);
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

// lstat counts a symbolic link as installed even when its target is missing.
bool ServiceController::IsServiceInstalled() const {
  struct stat info {};
  return lstat(unit_path().c_str(), &info) == 0;
}

std::string ServiceController::packaged_unit_path() const {
  return settings_.packaged_unit_directory + "/" + kUnitName;
}

std::string ServiceController::drop_in_path() const {
  return settings_.unit_directory + "/" + kDropInDirectoryName + "/" + kInstallDropInName;
}

// The packaged unit is used only in system scope, when its file exists and no unit of our own is
// installed in unit_directory.
bool ServiceController::UsesPackagedUnit() const {
  if (settings_.scope != ServiceScope::kSystem || settings_.packaged_unit_directory.empty()) {
    return false;
  }
  struct stat info {};
  return stat(packaged_unit_path().c_str(), &info) == 0 && !IsServiceInstalled();
}

// Without arguments the packaged command line is used as it stands, so any existing drop-in is
// deleted.
int ServiceController::InstallDropIn(const std::string& executable,
                                     const std::vector<std::string>& arguments) {
  const std::string path = drop_in_path();
  if (arguments.empty()) {
    // The packaged command line as it is: no drop-in (an old one would keep old arguments).
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      return InstallFailed(error, "cannot remove " + path + ": " + std::strerror(error));
    }
  } else {
    const std::optional<std::string> text = DropInText(executable, arguments);
    if (!text) {
      return InstallFailed(EINVAL, "an argument holds a line break, which a unit cannot carry");
    }
    std::error_code ignored;
    // Errors here are ignored; if the directory is missing, WriteWhole reports it.
    std::filesystem::create_directories(settings_.unit_directory + "/" + kDropInDirectoryName,
                                        ignored);
    if (const int error = WriteWhole(path, kDropInHeader + *text); error != 0) {
      return InstallFailed(error, "cannot write " + path + ": " + std::strerror(error));
    }
  }
  Print(settings_.display_name + " service uses the packaged unit " + packaged_unit_path() + "\n");
  // The package started it already: only a restart makes the new arguments count.
  return EnableAndStart(path, "the drop-in", "restart");
}

// Runs daemon-reload and then enable; if either fails, the written file is removed and the manager
// reloaded, so no half-installed unit stays behind.
int ServiceController::EnableAndStart(const std::string& written, const char* what,
                                      const char* start_word) {
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", kUnitName}}) {
    const CommandResult r = Systemctl(step);
    if (!Succeeded(r)) {
      // The service manager would not take it: leave nothing behind.
      unlink(written.c_str());
      Systemctl({"daemon-reload"});
      return InstallFailed(ErrorOf(r), Describe(step, r) + "; " + what + " was removed again");
    }
  }
  Print(settings_.display_name + " service installed OK\n");
  const std::vector<std::string> start = {start_word, kUnitName};
  // A failed start still returns 0: the unit is enabled and will start later, and the error is
  // only reported.
  if (const CommandResult r = Systemctl(start); !Succeeded(r)) {
    Explain(Describe(start, r) + "; the service is installed but not running");
  }
  return 0;
}

CommandResult ServiceController::Systemctl(const std::vector<std::string>& arguments) const {
  return settings_.systemctl(arguments);
}

void ServiceController::Print(const std::string& text) const {
  if (settings_.console) settings_.console(text);
}

void ServiceController::Explain(const std::string& text) const {
  if (settings_.errors) settings_.errors("zorvi: " + text + "\n");
}

// Reports the reason on the error stream, prints the failure line with its error number on the
// console, and returns the error for the caller to pass on.
int ServiceController::InstallFailed(int error, const std::string& why) {
  Explain(why);
  char line[300];
  std::snprintf(line, sizeof(line), "%s service failed to install. Error %d\n",
                settings_.display_name.c_str(), error);
  Print(line);
  return error;
}

int ServiceController::InstallService(const std::string& executable,
                                      const std::vector<std::string>& arguments) {
  if (UsesPackagedUnit()) return InstallDropIn(executable, arguments);
  const std::optional<std::string> text =
      UnitText({settings_.display_name, executable, arguments, settings_.scope});
  if (!text) {
    return InstallFailed(EINVAL, "an argument holds a line break, which a unit cannot carry");
  }
  const std::string path = unit_path();
  // System scope writes to an existing system directory, so only user scope creates the directory.
  if (settings_.scope == ServiceScope::kUser) {
    // A user's unit directory often does not exist yet.
    std::error_code ignored;
    std::filesystem::create_directories(settings_.unit_directory, ignored);
  }
  if (const int error = WriteWhole(path, kUnitHeader + *text); error != 0) {
    return InstallFailed(error, "cannot write " + path + ": " + std::strerror(error));
  }
  return EnableAndStart(path, "the unit", "start");
}

// Maps the first line of "systemctl is-active" output, trimmed of trailing blanks and tabs, to a
// state; the exit code is ignored because is-active exits non-zero for a stopped unit.
ServiceController::State ServiceController::QueryState() {
  const CommandResult r = Systemctl({"is-active", kUnitName});
  if (!r.ran) return State::kUnknown;
  std::string word = r.output.substr(0, r.output.find_first_of("\r\n"));
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
  if (word == "inactive" || word == "failed") return State::kStopped;
  if (word == "active" || word == "activating" || word == "deactivating" || word == "reloading" ||
      word == "refreshing") {
    return State::kRunning;
  }
  return State::kUnknown;
}

// Disable runs before the file is removed, so a failed disable leaves the unit intact; a file
// already missing is not an error.
int ServiceController::RemoveUnit() {
  const std::vector<std::string> disable = {"disable", kUnitName};
  if (const CommandResult r = Systemctl(disable); !Succeeded(r)) {
    Explain(Describe(disable, r));
    return ErrorOf(r);
  }
  const std::string path = unit_path();
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    Explain("cannot remove " + path + ": " + std::strerror(error));
    return error;
  }
  Systemctl({"daemon-reload"});
  return 0;
}

// Only a running state pauses between tries; an unknown state uses up a try at once, so after
// kStopTries checks without a stop the service stays installed.
bool ServiceController::StopAndWait() {
  // The stop request returns at once; the tries below watch the service wind down.
  Systemctl({"stop", "--no-block", kUnitName});
  for (int attempt = 0; attempt < kStopTries; ++attempt) {
    const State state = QueryState();
    if (state == State::kStopped) return true;
    if (state == State::kRunning) {
      Print("Stopping service...\n");
      SleepMs(kStopTryPauseMs);
    }
  }
  Explain(std::string(kUnitName) + " did not stop; it stays installed");
  return false;
}

// Stops the service, disables it and removes only the drop-in; the packaged unit file is left
// alone.
int ServiceController::UninstallPackaged() {
  if (!StopAndWait()) return 1;
  const std::vector<std::string> disable = {"disable", kUnitName};
  if (const CommandResult r = Systemctl(disable); !Succeeded(r)) {
    Explain(Describe(disable, r));
    return ErrorOf(r);
  }
  const std::string path = drop_in_path();
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    Explain("cannot remove " + path + ": " + std::strerror(error));
    return error;
  }
  // rmdir removes the drop-in directory only if it is now empty; its result is ignored.
  rmdir((settings_.unit_directory + "/" + kDropInDirectoryName).c_str());
  Systemctl({"daemon-reload"});
  Print("Uninstall service: " + settings_.display_name + " service stopped; its unit " +
        packaged_unit_path() + " stays with the zorvi package\n");
  return 0;
}

int ServiceController::UninstallService() {
  // show-environment only checks that systemctl can reach the service manager before anything is
  // touched.
  const std::vector<std::string> probe = {"show-environment"};
  if (const CommandResult r = Systemctl(probe); !Succeeded(r)) {
    Explain(Describe(probe, r));
    Print("Failed to open SCManager\n");
    return 1;
  }
  if (UsesPackagedUnit()) return UninstallPackaged();
  if (!IsServiceInstalled()) {
    Print("Uninstall service: " + settings_.display_name + " service not found\n");
    return 1;
  }
  if (!StopAndWait()) return 1;
  if (const int error = RemoveUnit(); error != 0) return error;
  Print("Uninstall service: service deleted\n");
  return 0;
}

}  // namespace zorvi::platform
