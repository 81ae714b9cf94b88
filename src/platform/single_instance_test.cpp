#include "platform/single_instance.h"

#include <gtest/gtest.h>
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
  EXPECT_EQ(SingleInstanceLock::DefaultPath(), "/tmp/zorvi-instance.lock");
}

}  // namespace
}  // namespace zorvi::platform
