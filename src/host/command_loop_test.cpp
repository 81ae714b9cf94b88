#include "host/command_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/wake_event.h"

namespace zorvi::host {
namespace {

// Runs the loop over text written to a pipe; the output and how it ended.
struct LoopRun {
  std::string out;
  LoopEnd end;
  std::vector<std::string> opened;
};

LoopRun RunOver(const std::string& input, bool browser = true, bool close_input = true) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  if (close_input) close(fds[1]);
  LoopRun run;
  CommandLoopHooks hooks;
  hooks.usage = [] { return std::string("usage\n"); };
  hooks.status = [] { return std::string("status\n"); };
  hooks.open_page = [&run, browser](const std::string& address) {
    run.opened.push_back(address);
    return browser;
  };
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  run.end = RunCommandLoop(fds[0], platform::kInvalidSocket, out, hooks);
  std::fclose(out);
  run.out.assign(buffer, size);
  free(buffer);
  close(fds[0]);
  if (!close_input) close(fds[1]);
  return run;
}

const std::string kMenu = std::string(kCommandsText) + kStatusCommandText;

TEST(CommandLoopTest, Commands) {
  LoopRun run = RunOver("t\n?\nxyz\nS\nb\nq\nt\n");
  EXPECT_EQ(run.end, LoopEnd::kQuit);
  EXPECT_EQ(run.out, kMenu + "status\nusage\nOpened " + kSupportAddress + "\nOpened " +
                         kBindHelpAddress + "\n")
      << "nothing after q";
  EXPECT_EQ(run.opened, (std::vector<std::string>{kSupportAddress, kBindHelpAddress}));
}

TEST(CommandLoopTest, WithoutABrowserTheAddressIsShown) {
  LoopRun run = RunOver("sQ", false);
  EXPECT_EQ(run.end, LoopEnd::kQuit);
  EXPECT_EQ(run.out, kMenu + "Open " + kSupportAddress + " in your browser\n");
}

TEST(CommandLoopTest, TheEndOfTheInputEndsTheLoopWithoutAStop) {
  EXPECT_EQ(RunOver("t\n").end, LoopEnd::kInputEnded);
}

TEST(CommandLoopTest, AWakeEndsTheLoop) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const platform::WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  std::thread waker([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal();
  });
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  EXPECT_EQ(RunCommandLoop(fds[0], wake.handle(), out, {}), LoopEnd::kWoken);
  waker.join();
  std::fclose(out);
  free(buffer);
  close(fds[0]);
  close(fds[1]);
}

TEST(CommandLoopTest, MenuText) {
  EXPECT_STREQ(kCommandsText, "\nCommands:\n q = quit\n s = support\n b = bind error help\n");
}

}  // namespace
}  // namespace zorvi::host
