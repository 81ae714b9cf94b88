// Telling the service control manager how the service is doing, on Windows.
//
// A process that the manager started must hand a thread to its dispatcher, which then calls
// the service's main routine; a process started any other way is told so at once. The first
// ServiceManagerListens() therefore starts the dispatcher on a thread of its own and waits for
// one of the two answers, and the process otherwise runs as it would under systemd: "READY=1"
// reports the service running (stop and shutdown accepted), "STOPPING=1" stop-pending, and the
// process's end reports it stopped. A stop or shutdown control is the process's stop request
// (process_stop.h), as the service manager's SIGTERM is on Linux.
#include "platform/service_notify.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "platform/process_stop.h"

namespace zorvi::platform {
namespace {

// The manager's service name is ignored for a service that has its process to itself.
char g_no_name[] = "";

Mutex g_mutex;
CondVar g_answered_cv;
bool g_answered GUARDED_BY(g_mutex) = false;
bool g_service GUARDED_BY(g_mutex) = false;
SERVICE_STATUS_HANDLE g_status_handle GUARDED_BY(g_mutex) = nullptr;
SERVICE_STATUS g_status GUARDED_BY(g_mutex){};
// Signalled at the process's end, so that the main routine returns once the stop is reported.
HANDLE g_stopped_event = nullptr;

void Answer(bool service) {
  {
    MutexLock lock(&g_mutex);
    g_answered = true;
    g_service = service;
  }
  g_answered_cv.NotifyAll();
}

void Report(DWORD state) {
  MutexLock lock(&g_mutex);
  if (g_status_handle == nullptr) return;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  if (state != SERVICE_RUNNING && state != SERVICE_STOPPED) ++g_status.dwCheckPoint;
  SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      RequestProcessStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ReportStoppedAtExit() {
  Report(SERVICE_STOPPED);
  if (g_stopped_event != nullptr) SetEvent(g_stopped_event);
}

void WINAPI ServiceMain(DWORD /*argc*/, char** /*argv*/) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExA(g_no_name, ControlHandler, nullptr);
  if (handle == nullptr) {
    Answer(false);
    return;
  }
  g_stopped_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  {
    MutexLock lock(&g_mutex);
    g_status_handle = handle;
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }
  Report(SERVICE_START_PENDING);
  std::atexit(ReportStoppedAtExit);
  Answer(true);
  // The dispatcher's thread stays until the stop is reported (or the process ends).
  if (g_stopped_event != nullptr) WaitForSingleObject(g_stopped_event, INFINITE);
}

bool AskDispatcher() {
  std::thread([] {
    SERVICE_TABLE_ENTRYA table[] = {{g_no_name, ServiceMain}, {nullptr, nullptr}};
    // Returns at once, failing, when the manager did not start this process; otherwise only
    // when the service has stopped.
    if (!StartServiceCtrlDispatcherA(table)) Answer(false);
  }).detach();
  MutexLock lock(&g_mutex);
  while (!g_answered) g_answered_cv.Wait(&g_mutex);
  return g_service;
}

}  // namespace

bool ServiceManagerListens() {
  static const bool listens = AskDispatcher();
  return listens;
}

bool NotifyServiceManager(std::string_view state) {
  if (!ServiceManagerListens()) return false;
  if (state.find("READY=1") != std::string_view::npos) {
    Report(SERVICE_RUNNING);
  } else if (const size_t at = state.find("ERRNO="); at != std::string_view::npos) {
    // The manager shows the failure as the service's own exit code when it stops.
    const long code = std::strtol(std::string(state.substr(at + 6)).c_str(), nullptr, 10);
    {
      MutexLock lock(&g_mutex);
      g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      g_status.dwServiceSpecificExitCode = static_cast<DWORD>(code > 0 ? code : 1);
    }
    Beep(400, 1000);
  } else if (state.find("STOPPING=1") != std::string_view::npos) {
    Report(SERVICE_STOP_PENDING);
  }
  return true;
}

bool NotifySocketAddress(const std::string& /*address*/, std::string_view /*state*/) {
  // systemd's notify socket has no counterpart on Windows.
  return false;
}

}  // namespace zorvi::platform
