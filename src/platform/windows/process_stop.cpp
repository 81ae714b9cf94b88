// The stop request on Windows: the console's Ctrl+C, Ctrl+Break and close events, SIGTERM
// raised in the process, the service's stop (service_notify.cpp calls RequestProcessStop),
// all set one event that WaitForProcessStop waits on. Windows has no signal mask: "blocking"
// is installing the handlers, which then keep the requests from ending the process.
#include "platform/process_stop.h"

#include <windows.h>

#include <csignal>

namespace zorvi::platform {
namespace {

HANDLE StopEvent() {
  static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI ConsoleHandler(DWORD type) {
  RequestProcessStop();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process when this returns; the orderly stop has until then (the
    // system allows about five seconds).
    Sleep(5000);
  }
  return TRUE;
}

void SignalHandler(int signal) {
  RequestProcessStop();
  std::signal(signal, SignalHandler);
}

}  // namespace

void BlockProcessStop() {
  StopEvent();
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
  std::signal(SIGINT, SignalHandler);
  std::signal(SIGTERM, SignalHandler);
}

void WaitForProcessStop() {
  WaitForSingleObject(StopEvent(), INFINITE);
}

void RequestProcessStop() {
  SetEvent(StopEvent());
}

}  // namespace zorvi::platform
