// The stop request on Windows: the console's Ctrl+C, Ctrl+Break and close events, SIGTERM
// raised in the process, the service's stop (service_notify.cpp calls RequestProcessStop),
// all set one event that WaitForProcessStop waits on. Windows has no signal mask: "blocking"
// is installing the handlers, which then keep the requests from ending the process.
//
// A program without a console window is asked to stop by a close message to its top-level
// windows (taskkill without /F, the end of a session), so a hidden window of its own turns
// that message into the same request. The notice window hides itself on a close instead: a
// person closing the notice does not mean to stop the agent. The hidden window's thread runs
// its message loop for the life of the process and is never joined.
#include "platform/process_stop.h"

#include <windows.h>

#include <csignal>
#include <system_error>
#include <thread>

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

LRESULT CALLBACK StopWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      RequestProcessStop();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != 0) RequestProcessStop();
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

// The hidden window that takes close messages; none where the process has no window station
// (then only the console and the service manager can ask it to stop).
void RunStopWindow() {
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = StopWindowProc;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.lpszClassName = "ZorviStop";
  if (RegisterClassA(&window_class) == 0) return;
  HWND window = CreateWindowExA(0, "ZorviStop", "Zorvi", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, window_class.hInstance, nullptr);
  if (window == nullptr) return;
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

}  // namespace

void BlockProcessStop() {
  StopEvent();
  SetConsoleCtrlHandler(ConsoleHandler, TRUE);
  std::signal(SIGINT, SignalHandler);
  std::signal(SIGTERM, SignalHandler);
  try {
    std::thread(RunStopWindow).detach();
  } catch (const std::system_error&) {
    // Without it a close message is not a stop; the other requests still are.
  }
}

void WaitForProcessStop() {
  WaitForSingleObject(StopEvent(), INFINITE);
}

void RequestProcessStop() {
  SetEvent(StopEvent());
}

}  // namespace zorvi::platform
