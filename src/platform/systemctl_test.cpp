/*
 * Runs real programs (sh, cat, head, sleep) found on PATH through RunCommand and checks what it
 * collects: standard output only, the exit status, an empty standard input, a missing program, the
 * time limit and the output cap.
 */
#include "platform/systemctl.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zorvi::platform {
namespace {

TEST(RunCommandTest, CollectsOutputAndExitStatus) {
  // The line sent to standard error is not collected, so output holds only "active\n".
  CommandResult r = RunCommand("sh", {"-c", "echo active; echo to-stderr >&2; exit 3"}, 5000);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "active\n");
}

TEST(RunCommandTest, InputIsEmpty) {
  // cat ends at once on the empty input, so only "done" is printed and the exit is 0.
  CommandResult r = RunCommand("sh", {"-c", "cat; echo done"}, 5000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunCommandTest, MissingProgram) {
  CommandResult r = RunCommand("zorvi-no-such-program", {}, 5000);
  EXPECT_FALSE(r.ran);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(RunCommandTest, AHangingProgramIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand("sleep", {"30"}, 300);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Output closed but the program lingers: still bounded.
  r = RunCommand("sh", {"-c", "exec >&-; sleep 30"}, 300);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(RunCommandTest, OutputIsBounded) {
  // 200000 bytes exceed the 65536-byte cap; output stops at the cap, and exit 0 shows the program
  // was not cut off when the cap was reached.
  CommandResult r = RunCommand("sh", {"-c", "head -c 200000 /dev/zero"}, 5000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.size(), kMaxCommandOutput);
}

}  // namespace
}  // namespace zorvi::platform
