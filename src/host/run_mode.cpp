#include "host/run_mode.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/thread_annotations.h"
#include "host/agent_host.h"
#include "host/command_line.h"
#include "platform/agent_log.h"
#include "platform/notice.h"
#include "platform/single_instance.h"

namespace zorvi::host {
namespace {

// A stop ends the process within this long, whatever runs.
constexpr int kStopLimitMs = 4500;

// Lets the start-up thread's one-second wait end early when the process is asked to stop.
struct StopSignal {
  Mutex mutex;
  CondVar cv;
  bool stopping GUARDED_BY(mutex) = false;
};

void AgentMain(AgentSettings settings, StopSignal* stop, bool* started) {
  if (settings.managed) {
    platform::AgentLog("The self-updater is not available in this build\n");
  }
  if (StartSoftwareAgent(&settings) != 0) {
    std::printf("\nFailed to start the Test agent\n");
    std::fflush(stdout);
    return;
  }
  *started = true;
  // The log records the start-up only.
  MutexLock lock(&stop->mutex);
  stop->cv.WaitFor(&stop->mutex, std::chrono::milliseconds(1000),
                   [stop]() REQUIRES(stop->mutex) { return stop->stopping; });
  platform::SetAgentLogEnabled(false);
}

void StartupThread(int argc, const char* const* argv, StopSignal* stop, bool* started) {
  AgentSettings settings;
  ParseArguments(argc, argv, &settings);
  settings.no_console = true;  // as the entry point leaves it
  AgentMain(settings, stop, started);
}

}  // namespace

int AgentProcessMain(int argc, const char* const* argv) {
  AgentSettings settings;
  if (!ParseArguments(argc, argv, &settings)) {
    std::fputs(UsageText(settings.port).c_str(), stdout);
    return 0;
  }
  if (settings.install || settings.uninstall) {
    // Never start the agent for these words: a service manager would then find a copy already
    // running that it did not start.
    std::fputs(kNoServiceText, stdout);
    return 0;
  }
  platform::SingleInstanceLock lock;
  if (!lock.held()) {
    if (!settings.quiet) std::fprintf(stderr, "Zorvi is already running\n");
    return 0;
  }
  // Every thread created from here on inherits the blocked mask, so the signals reach only the
  // sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::ShowNotice();
  StopSignal stop;
  bool started = false;
  std::thread startup(StartupThread, argc, argv, &stop, &started);

  int received = 0;
  sigwait(&signals, &received);
  {
    MutexLock guard(&stop.mutex);
    stop.stopping = true;
  }
  stop.cv.NotifyAll();
  startup.join();
  if (started) {
    // The orderly stop ends tests within kStopGraceMs and joins every thread; should a thread
    // not let go, the process still ends on time.
    std::thread watchdog([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStopLimitMs));
      std::fprintf(stderr, "zorvi: stop took longer than %d ms; exiting\n", kStopLimitMs);
      std::fflush(stderr);
      _exit(0);
    });
    watchdog.detach();
    StopSoftwareAgent();
  }
  return 0;
}

}  // namespace zorvi::host
