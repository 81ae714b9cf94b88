// The start-up notice on Windows: a small window of the agent's own class, on a thread of its
// own with its message loop. A timer hides it after three seconds and a close request only hides
// it; the process runs on. Without a visible window station (a service's), or when the window
// cannot be made, the notice is the line on standard output.
#include "platform/notice.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace zorvi::platform {
namespace {

constexpr UINT_PTR kHideTimer = 1;
// Posted by the owner to take the window down (WM_CLOSE only hides it).
constexpr UINT kTakeDown = WM_APP + 1;

// The window station's visible flag; a station that cannot be read counts as visible.
bool InteractiveStation() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (station == nullptr ||
      !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof(flags), nullptr)) {
    return true;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

LRESULT CALLBACK NoticeProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* shown = reinterpret_cast<std::atomic<bool>*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  switch (message) {
    case WM_CREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(l);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      SetTimer(window, kHideTimer, kNoticeShowMs, nullptr);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      TextOutA(dc, 5, 5, kNoticeText, static_cast<int>(std::strlen(kNoticeText)));
      EndPaint(window, &paint);
      return 0;
    }
    case WM_TIMER:
    case WM_CLOSE:
      KillTimer(window, kHideTimer);
      ShowWindow(window, SW_HIDE);
      if (shown != nullptr) shown->store(false);
      return 0;
    case kTakeDown:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      if (shown != nullptr) shown->store(false);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(window, message, w, l);
  }
}

class WindowNotice final : public Notice {
 public:
  WindowNotice() = default;
  ~WindowNotice() override {
    if (window_ != nullptr) PostMessageA(window_, kTakeDown, 0, 0);
    if (thread_.joinable()) thread_.join();
  }
  WindowNotice(const WindowNotice&) = delete;
  WindowNotice& operator=(const WindowNotice&) = delete;

  // Makes the window on the notice's thread; false when it could not be made.
  bool Open() {
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (made == nullptr) return false;
    thread_ = std::thread([this, made] { Run(made); });
    WaitForSingleObject(made, INFINITE);
    CloseHandle(made);
    if (window_ == nullptr) {
      thread_.join();
      return false;
    }
    return true;
  }

  bool showing() const override { return shown_.load(); }

 private:
  void Run(HANDLE made) {
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = NoticeProcedure;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kNoticeClass;
    // A second notice in the same process finds the class registered already.
    if (RegisterClassExA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      SetEvent(made);
      return;
    }
    shown_.store(true);
    HWND window = CreateWindowExA(0, kNoticeClass, kNoticeTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, kNoticeWidth, kNoticeHeight, nullptr, nullptr,
                                  instance, &shown_);
    if (window == nullptr) {
      shown_.store(false);
      SetEvent(made);
      return;
    }
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    window_ = window;
    SetEvent(made);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }

  std::thread thread_;
  HWND window_ = nullptr;  // written by the thread before it signals, read after
  std::atomic<bool> shown_{false};
};

class LineNotice final : public Notice {
 public:
  bool showing() const override { return false; }
};

}  // namespace

std::unique_ptr<Notice> ShowNotice() {
  if (InteractiveStation()) {
    auto window = std::make_unique<WindowNotice>();
    if (window->Open()) return window;
  }
  PrintNoticeLine();
  return std::make_unique<LineNotice>();
}

void TellAlreadyRunning() {
  std::fprintf(stderr, "%s\n", kAlreadyRunningText);
  std::fflush(stderr);
  // A service's station shows no box, and nobody could answer it.
  if (InteractiveStation()) {
    MessageBoxA(nullptr, kAlreadyRunningText, kNoticeTitle, MB_OKCANCEL | MB_SETFOREGROUND);
  }
}

}  // namespace zorvi::platform
