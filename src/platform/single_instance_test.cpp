#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace zorvi::platform {
namespace {

// flock is per open file description, so a second process is needed to see the conflict.
bool HeldByAnotherProcess(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    SingleInstanceLock lock(path);
    _exit(lock.held() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(SingleInstanceTest, OneHolderAtATime) {
  testing::TempDir dir;
  const std::string path = dir.File("zorvi.lock");
  {
    SingleInstanceLock first(path);
    ASSERT_TRUE(first.held());
    EXPECT_TRUE(HeldByAnotherProcess(path));
  }
  EXPECT_FALSE(HeldByAnotherProcess(path)) << "released with its holder";
  SingleInstanceLock bad(dir.File("no/such/dir/lock"));
  EXPECT_FALSE(bad.held());
}

TEST(SingleInstanceTest, EnvironmentRelocatesTheLock) {
  setenv("ZORVI_LOCK_FILE", "/tmp/zorvi-elsewhere.lock", 1);
  EXPECT_EQ(SingleInstanceLock::DefaultPath(), "/tmp/zorvi-elsewhere.lock");
  unsetenv("ZORVI_LOCK_FILE");
  EXPECT_EQ(SingleInstanceLock::DefaultPath(), "@zorvi-instance");
}

// The default lock is an abstract socket name: no file, so neither a private /tmp nor a
// read-only file system nor another user's file can keep two copies from seeing each other.
TEST(SingleInstanceTest, AbstractNameOneHolderAtATime) {
  const std::string name = "@zorvi-lock-test-" + std::to_string(getpid());
  {
    SingleInstanceLock first(name);
    ASSERT_TRUE(first.held());
    EXPECT_TRUE(HeldByAnotherProcess(name));
  }
  EXPECT_FALSE(HeldByAnotherProcess(name)) << "released with its holder";
  EXPECT_FALSE(SingleInstanceLock("@").held()) << "an empty name is no lock";
}

// A lock file that another user made and this one may not write still locks: a copy run by
// root once must not keep every later copy of other users out for good.
TEST(SingleInstanceTest, ReadOnlyLockFileStillLocks) {
  testing::TempDir dir;
  const std::string path = dir.File("zorvi.lock");
  ASSERT_TRUE(testing::WriteFileBytes(path, ""));
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Without the right to write, as another user would be.
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    SingleInstanceLock lock(path);
    _exit(lock.held() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to another user";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zorvi::platform
