#include "host/command_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/wake_event.h"
#include "testing/pipe.h"
#include "testing/temp_dir.h"

namespace zorvi::host {
namespace {

// Runs the loop over text written to a pipe; the output and how it ended.
struct LoopRun {
  std::string out;
  LoopEnd end;
  std::vector<std::string> opened;
};

// The loop's output, written to a file of a fresh directory and read back when it is done.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::fopen(dir_.File("out").c_str(), "w+b")) {}
  ~CapturedOutput() {
    if (file_ != nullptr) std::fclose(file_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::FILE* file() const { return file_; }
  std::string Text() const {
    std::fflush(file_);
    return zorvi::testing::ReadFileBytes(dir_.File("out"));
  }

 private:
  zorvi::testing::TempDir dir_;
  std::FILE* file_;
};

LoopRun RunOver(const std::string& input, bool browser = true, bool close_input = true) {
  zorvi::testing::Pipe pipe = zorvi::testing::MakePipe();
  EXPECT_TRUE(zorvi::testing::WriteAll(pipe.write.get(), input));
  if (close_input) pipe.write.Reset();
  LoopRun run;
  CommandLoopHooks hooks;
  hooks.usage = [] { return std::string("usage\n"); };
  hooks.status = [] { return std::string("status\n"); };
  hooks.open_page = [&run, browser](const std::string& address) {
    run.opened.push_back(address);
    return browser;
  };
  const CapturedOutput out;
  EXPECT_NE(out.file(), nullptr);
  run.end = RunCommandLoop(pipe.read.get(), platform::kInvalidSocket, out.file(), hooks);
  run.out = out.Text();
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
  // Nothing has started the socket library here, as in the agent, whose stop signal (with its
  // wake event) is made first: the event must be valid all the same.
  const zorvi::testing::Pipe pipe = zorvi::testing::MakePipe();
  const platform::WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  const CapturedOutput out;
  ASSERT_NE(out.file(), nullptr);
  std::thread waker([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal();
  });
  EXPECT_EQ(RunCommandLoop(pipe.read.get(), wake.handle(), out.file(), {}), LoopEnd::kWoken);
  waker.join();
}

TEST(CommandLoopTest, MenuText) {
  EXPECT_STREQ(kCommandsText, "\nCommands:\n q = quit\n s = support\n b = bind error help\n");
}

}  // namespace
}  // namespace zorvi::host
