// The notice window on a virtual X server (Xvfb): shown at 400 x 100 titled "Zorvi" with the
// text drawn, gone after three seconds while the process runs on; and the line without a
// display. Skips without Xvfb. ZORVI_NOTICE_SCREENSHOT=<file.ppm> saves what the window shows.
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, Status) would break gtest's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "platform/notice.h"

namespace zorvi::platform {
namespace {

// An Xvfb of its own, on the display number it picks (-displayfd), ended with the test.
class VirtualDisplay {
 public:
  // Starts Xvfb in a forked child with -displayfd pointing at a pipe. The parent then reads the
  // display number Xvfb writes there, one character at a time up to the newline. If the pipe
  // fails, the exec fails or nothing arrives within the poll's 10 s per character, name_ stays
  // empty and the test treats Xvfb as not started.
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child keeps only the write end, which it passes to Xvfb by number.
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "640x480x24", static_cast<char*>(nullptr));
      // Reached only if exec failed. The child's exit closes the write end, so the parent's read
      // ends instead of waiting.
      _exit(127);
    }
    // The parent must drop its own write end, or a read would never see the end of the pipe when
    // Xvfb dies.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  // Ends the server and reaps the child, so no Xvfb outlives the test. Nothing is done when fork
  // never ran.
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The mapped top-level window named "Zorvi", or 0.
Window FindNotice(Display* display) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return 0;
  }
  for (unsigned int i = 0; i < count; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    // XFetchName answers nonzero with a name that must be freed; a child without a name is
    // skipped.
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (std::string(name) == kNoticeTitle &&
          XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Polls done every 20 ms until it holds, and returns false once the deadline passes. Done is
// tested before any sleep, so a condition that already holds returns at once.
bool Eventually(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(NoticeX11Test, WindowShowsAndHidesAfterThreeSeconds) {
  if (system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  VirtualDisplay xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  // ShowNotice reads DISPLAY, so pointing it at the fresh Xvfb makes the window appear there.
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  // A separate connection observes the window from outside, as another client would.
  Display* observer = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(observer, nullptr);

  // The clock starts before ShowNotice, so the measured time covers the whole three seconds the
  // window shows.
  const auto shown = std::chrono::steady_clock::now();
  std::unique_ptr<Notice> notice = ShowNotice();
  EXPECT_TRUE(notice->showing());
  Window window = 0;
  // The lambda stores the window it found, so the checks that follow use it.
  ASSERT_TRUE(Eventually([&] { return (window = FindNotice(observer)) != 0; }, 2000));
  XWindowAttributes attributes;
  ASSERT_NE(XGetWindowAttributes(observer, window, &attributes), 0);
  EXPECT_EQ(attributes.width, kNoticeWidth);
  EXPECT_EQ(attributes.height, kNoticeHeight);
  XClassHint hint;
  ASSERT_NE(XGetClassHint(observer, window, &hint), 0);
  EXPECT_STREQ(hint.res_class, kNoticeClass);
  XFree(hint.res_name);
  XFree(hint.res_class);

  // The text is drawn: dark pixels on the white window, near its top left.
  int dark = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        // Reads the window's pixels and counts black ones in the top 30 rows, where text drawn at
        // (5, 5) lies. More than 50 counts as drawn text. The counter is reset on each attempt, so
        // a retry does not add to an earlier count.
        XImage* image =
            XGetImage(observer, window, 0, 0, kNoticeWidth, kNoticeHeight, AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        dark = 0;
        const char* path = std::getenv("ZORVI_NOTICE_SCREENSHOT");
        FILE* out = path != nullptr ? std::fopen(path, "wb") : nullptr;
        // A binary PPM header: width, height and a maximum of 255 per channel, followed by raw RGB
        // triples.
        if (out != nullptr) std::fprintf(out, "P6\n%d %d\n255\n", kNoticeWidth, kNoticeHeight);
        for (int y = 0; y < kNoticeHeight; ++y) {
          for (int x = 0; x < kNoticeWidth; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // On the 24-bit screen Xvfb was given, the pixel value holds red, green and blue in
            // its three low bytes.
            const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16),
                                          static_cast<unsigned char>(pixel >> 8),
                                          static_cast<unsigned char>(pixel)};
            if (out != nullptr) std::fwrite(rgb, 1, 3, out);
            // Only pure black counts, so grey edges of the glyphs are left out.
            if ((pixel & 0xffffff) == 0 && y < 30) ++dark;
          }
        }
        if (out != nullptr) std::fclose(out);
        XDestroyImage(image);
        return dark > 50;
      },
      2000))
      << dark << " dark pixels";

  // Gone after three seconds (not before), while this process runs on.
  ASSERT_TRUE(Eventually([&] { return !notice->showing(); }, kNoticeShowMs + 5000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - shown).count();
  // 50 ms of slack allows for timing between the window's timer and this test's polling.
  EXPECT_GE(seconds, kNoticeShowMs / 1000.0 - 0.05);
  // Once showing() turns false, the window must also stop being viewable to other clients.
  EXPECT_TRUE(Eventually([&] { return FindNotice(observer) == 0; }, 2000));
  XCloseDisplay(observer);
  // Dropping the notice takes its window down and joins its thread before DISPLAY is unset.
  notice.reset();
  unsetenv("DISPLAY");
}

TEST(NoticeX11Test, WithoutADisplayTheLine) {
  // With no DISPLAY, ShowNotice must print exactly the notice line and report that no window is
  // showing.
  unsetenv("DISPLAY");
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Notice> notice = ShowNotice();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kNoticeText) + "\n");
  EXPECT_FALSE(notice->showing());
}

TEST(NoticeX11Test, ADisplayThatDoesNotAnswerGivesTheLine) {
  // The test expects no X server to answer on display 999, so the notice falls back to the same
  // line.
  setenv("DISPLAY", ":999", 1);
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Notice> notice = ShowNotice();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kNoticeText) + "\n");
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace zorvi::platform
