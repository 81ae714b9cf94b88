// The notice as an X11 window (Xlib), on a thread of its own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/notice.h"
#include "platform/unique_fd.h"

namespace zorvi::platform {
namespace {

// Xlib's default handlers end the process on a protocol error or a lost display connection.
// The notice is the only Xlib user here, and nothing it does is worth the agent's life: a
// protocol error is ignored, and a lost connection marks the display as gone, after which the
// window thread stops drawing and ends.
std::atomic<bool> g_display_lost{false};

int IgnoreProtocolError(Display*, XErrorEvent*) {
  return 0;
}
int NoteLostDisplay(Display*) {
  g_display_lost.store(true);
  return 0;
}
void KeepRunning(Display*, void*) {
  g_display_lost.store(true);
}

class WindowNotice final : public Notice {
 public:
  // Takes an open display; starts the window thread.
  explicit WindowNotice(Display* display) : display_(display), wake_(eventfd(0, EFD_CLOEXEC)) {
    XSetIOErrorExitHandler(display_, KeepRunning, nullptr);
    CreateWindow();
    showing_.store(true);
    thread_ = std::thread([this] { Run(); });
  }
  ~WindowNotice() override {
    stop_.store(true);
    const uint64_t one = 1;
    if (wake_.valid() && write(wake_.get(), &one, sizeof(one)) < 0) {
      // The thread still ends at its deadline.
    }
    thread_.join();
  }

  bool showing() const override { return showing_.load(); }

 private:
  void CreateWindow() {
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, kNoticeWidth,
                                  kNoticeHeight, 1, BlackPixel(display_, screen),
                                  WhitePixel(display_, screen));
    XStoreName(display_, window_, kNoticeTitle);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(kNoticeTitle),
                    static_cast<int>(std::strlen(kNoticeTitle)));
    XClassHint hint{const_cast<char*>("zorvi"), const_cast<char*>(kNoticeClass)};
    XSetClassHint(display_, window_, &hint);
    // A close request from the window manager only hides the window.
    delete_atom_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display_, window_, &delete_atom_, 1);
    XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XFlush(display_);
  }

  void Paint() {
    GC gc = DefaultGC(display_, DefaultScreen(display_));
    XFontStruct* font = XQueryFont(display_, XGContextFromGC(gc));
    const int ascent = font != nullptr ? font->ascent : 10;
    if (font != nullptr) XFreeFontInfo(nullptr, font, 1);
    XSetForeground(display_, gc, BlackPixel(display_, DefaultScreen(display_)));
    // (5, 5) is the top left of the text; X draws from the baseline.
    XDrawString(display_, window_, gc, 5, 5 + ascent, kNoticeText,
                static_cast<int>(std::strlen(kNoticeText)));
    XFlush(display_);
  }

  // Handles what has arrived; false when the window is to hide now (closed by the user).
  bool HandleEvents() {
    while (!g_display_lost.load() && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == Expose && event.xexpose.count == 0) Paint();
      if (event.type == ClientMessage &&
          static_cast<Atom>(event.xclient.data.l[0]) == delete_atom_) {
        return false;
      }
    }
    return true;
  }

  void Run() {
    const auto hide_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kNoticeShowMs);
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (!stop_.load() && !g_display_lost.load()) {
      if (!HandleEvents()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            hide_at - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      poll(fds, 2, static_cast<int>(left));
    }
    // Hidden, the window has nothing more to show: it goes with the display connection.
    if (!g_display_lost.load()) {
      XUnmapWindow(display_, window_);
      XDestroyWindow(display_, window_);
      XSync(display_, False);
    }
    showing_.store(false);
    XCloseDisplay(display_);
  }

  Display* display_;
  Window window_ = 0;
  Atom delete_atom_ = 0;
  UniqueFd wake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> showing_{false};
  std::thread thread_;
};

class LineNotice final : public Notice {
 public:
  bool showing() const override { return false; }
};

Display* OpenDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  XSetErrorHandler(IgnoreProtocolError);
  XSetIOErrorHandler(NoteLostDisplay);
  return XOpenDisplay(name);
}

}  // namespace

std::unique_ptr<Notice> ShowNotice() {
  if (Display* display = OpenDisplay()) return std::make_unique<WindowNotice>(display);
  PrintNoticeLine();
  return std::make_unique<LineNotice>();
}

}  // namespace zorvi::platform
