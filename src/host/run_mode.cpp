#include "host/run_mode.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent/agent_state.h"
#include "agent/app_updater_link.h"
#include "base/thread_annotations.h"
#include "host/agent_host.h"
#include "host/app_updater.h"
#include "host/command_line.h"
#include "host/command_loop.h"
#include "host/service_mode.h"
#include "platform/agent_log.h"
#include "platform/host_identity.h"
#include "platform/notice.h"
#include "platform/process_stop.h"
#include "platform/service_notify.h"
#include "platform/single_instance.h"
#include "platform/terminal.h"
#include "platform/wake_event.h"

namespace zorvi::host {
namespace {

constexpr int kLogOnMs = 1000;

// The stop request: ends the start-up thread's waits and its command loop.
class StopSignal {
 public:
  void Raise() {
    {
      MutexLock lock(&mutex_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    // Without the event, the flag alone still ends every wait but the command loop's read.
    wake_.Signal();
  }
  bool stopping() {
    MutexLock lock(&mutex_);
    return stopping_;
  }
  // Waits up to ms; true when the stop came.
  bool WaitFor(int ms) {
    MutexLock lock(&mutex_);
    return cv_.WaitFor(&mutex_, std::chrono::milliseconds(ms),
                       [this]() REQUIRES(mutex_) { return stopping_; });
  }
  platform::SocketHandle wake_handle() const { return wake_.handle(); }

 private:
  Mutex mutex_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  const platform::WakeEvent wake_;
};

// What the start-up thread and the main thread share. The start-up thread writes the updater
// and the flags before it ends; the main thread reads them after joining it.
struct Run {
  AgentSettings settings;
  const char* program_path = "";
  bool service = false;
  bool interactive = false;
  StopSignal stop;
  std::unique_ptr<AppUpdater> updater;
  std::atomic<bool> started{false};
  std::atomic<bool> failed{false};
};

// Makes the main thread's wait for the stop return, as a stop from outside would.
void RequestProcessStop() {
  platform::RequestProcessStop();
}

void StartUpdater(Run* run) {
  AgentSettings file;
  ReadSettingsFile(platform::ProgramDirectory() + "/" + kSettingsFileName, &file);
  const std::string host =
      !run->settings.update_host.empty() ? run->settings.update_host : file.update_host;
  if (host.empty()) {
    platform::AgentLog("Managed, but no update host is configured: the self-updater is off\n");
    return;
  }
  AppUpdaterSettings s;
  s.directory = platform::ProgramDirectory();
  s.host = host;
  s.program_path = run->program_path;
  s.current_major = agent::kVersionMajor;
  s.current_minor = agent::kVersionMinor;
  auto updater = std::make_unique<AppUpdater>(s);
  if (!updater->Start()) {
    platform::AgentLog("The self-updater could not start\n");
    return;
  }
  agent::SetAppUpdateSource(updater.get());
  run->updater = std::move(updater);
}

std::string StatusText(Run* run) {
  char text[512];
  std::snprintf(text, sizeof(text),
                "Zorvi V%d.%d: listening on 127.0.0.1:%d (ws) and 127.0.0.1:%d (wss); page "
                "connections: %zu; tests and file transfers running: %zu; test code %s, step %s\n",
                agent::kVersionMajor, agent::kVersionMinor, PlainListenerPort(),
                SecureListenerPort(), ConnectionCount(), RunningWorkers(),
                agent::CurrentTestCode().c_str(), agent::CurrentStepCode().c_str());
  std::string status = text;
  if (run->updater) {
    int major = 0, minor = 0;
    char revision = 0;
    if (run->updater->GetAppUpdateVersion(&major, &minor, &revision) == 0) {
      std::snprintf(
          text, sizeof(text), "Update server %s: version %d.%d; current %d.%d\n",
          run->settings.update_host.empty() ? "(zorvi.conf)" : run->settings.update_host.c_str(),
          major, minor, run->updater->current_major(), run->updater->current_minor());
    } else {
      std::snprintf(text, sizeof(text), "Update server: no version known yet\n");
    }
    status += text;
  }
  return status;
}

// Waits until both listeners are bound (they retry a port in use every second), then tells
// the service manager that the service is ready.
void ReportReady(Run* run) {
  while (!run->stop.stopping() && (PlainListenerPort() == 0 || SecureListenerPort() == 0)) {
    if (run->stop.WaitFor(10)) return;
  }
  char state[160];
  std::snprintf(state, sizeof(state), "READY=1\nSTATUS=Listening on 127.0.0.1:%d and %d",
                PlainListenerPort(), SecureListenerPort());
  platform::NotifyServiceManager(state);
}

void StartupThread(Run* run) {
  if (run->settings.managed) StartUpdater(run);
  if (StartSoftwareAgent(&run->settings) != 0) {
    std::printf("\nFailed to start the Test agent\n");
    std::fflush(stdout);
    if (run->service) {
      platform::NotifyServiceManager("ERRNO=1\nSTATUS=Failed to start the Test agent");
    }
    run->failed.store(true);
    RequestProcessStop();
    return;
  }
  run->started.store(true);
  if (run->service) ReportReady(run);
  // The log records the start-up only (a service's too: a log that grew with every
  // connection for as long as the service runs would fill the disk).
  run->stop.WaitFor(kLogOnMs);
  platform::SetAgentLogEnabled(false);
  if (!run->interactive || run->stop.stopping()) return;

  CommandLoopHooks hooks;
  hooks.may_read = [] { return platform::InTerminalForeground(platform::kStandardInput); };
  const int port = run->settings.port;
  hooks.usage = [port] { return UsageText(port); };
  hooks.status = [run] { return StatusText(run); };
  hooks.open_page = OpenInBrowser;
  if (RunCommandLoop(platform::kStandardInput, run->stop.wake_handle(), stdout, hooks) ==
      LoopEnd::kQuit) {
    RequestProcessStop();
  }
}

// Ends the process when the orderly stop takes too long (a thread that does not let go).
void StartWatchdog() {
  std::thread watchdog([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopLimitMs));
    std::fprintf(stderr, "zorvi: stop took longer than %d ms; exiting\n", kStopLimitMs);
    std::fflush(stderr);
    std::_Exit(0);
  });
  watchdog.detach();
}

}  // namespace

int AgentProcessMain(int argc, const char* const* argv) {
  Run run;
  CommandLine line = ReadCommandLine(argc, argv);
  switch (line.action) {
    case CommandLine::Action::kUsage:
      std::fputs(UsageText(line.settings.port).c_str(), stdout);
      return 0;
    case CommandLine::Action::kHelp:
      std::fputs(HelpText(line.settings.port).c_str(), stdout);
      return 0;
    case CommandLine::Action::kError:
      std::fputs((line.error + HelpText(kDefaultPort)).c_str(), stderr);
      return kBadCommandLineExit;
    case CommandLine::Action::kRun:
      break;
  }
  run.settings = std::move(line.settings);
  if (run.settings.install || run.settings.uninstall) {
    return RunMaintenance(run.settings, argc, argv, platform::DefaultServiceControl(kServiceName));
  }
  platform::SingleInstanceLock lock;
  if (!lock.held()) {
    if (!run.settings.quiet) platform::TellAlreadyRunning();
    return 0;
  }
  // Every thread created from here on inherits the blocking, so the stop reaches only the wait
  // below.
  platform::BlockProcessStop();

  run.program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  run.service = platform::ServiceManagerListens();
  run.interactive =
      !run.service && !run.settings.no_console && platform::IsTerminal(platform::kStandardInput);
  // Started in the background of a shell, the agent must never be stopped by its terminal.
  if (run.interactive) platform::KeepRunningInBackground();
  std::unique_ptr<platform::Notice> notice;
  if (run.service) {
    platform::AgentLog("Service Main\n");
  } else {
    notice = platform::ShowNotice();
  }
  std::thread startup(StartupThread, &run);

  platform::WaitForProcessStop();
  // The orderly stop ends tests within kStopGraceMs and joins every thread; should a thread
  // not let go, the process still ends on time.
  StartWatchdog();
  if (run.service) platform::NotifyServiceManager("STOPPING=1");
  run.stop.Raise();
  startup.join();
  if (run.updater) {
    // The updater lets go of its request at once; pages stop reaching it before it goes (the
    // stop below joins every page thread).
    run.updater->RequestStop();
    agent::SetAppUpdateSource(nullptr);
  }
  if (run.started.load()) StopSoftwareAgent();
  run.updater.reset();
  notice.reset();
  return run.failed.load() ? 1 : 0;
}

}  // namespace zorvi::host
