/*
 * Tests host identity. ReadIdentifierFile trims white space and gives an empty text for a missing
 * file. ProgramDirectory honours ZORVI_PROGRAM_DIR with its trailing slashes removed, and falls
 * back to the real directory when the variable is unset. HostName is non-empty, and
 * MachineIdentifier answers the same each time.
 */
#include "platform/host_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/temp_dir.h"

namespace zorvi::platform {
namespace {

TEST(HostIdentityTest, IdentifierFileIsTrimmedAndMissingFileIsEmpty) {
  testing::TempDir dir;
  // Leading spaces, the trailing space and the newline must all be trimmed away.
  ASSERT_TRUE(testing::WriteFileBytes(dir.File("id"), "  0123456789abcdef0123456789abcdef \n"));
  EXPECT_EQ(ReadIdentifierFile(dir.File("id")), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(ReadIdentifierFile(dir.File("missing")), "");
}

TEST(HostIdentityTest, ProgramDirectoryFollowsEnvironmentOverride) {
  std::string real = ProgramDirectory();
  EXPECT_FALSE(real.empty());
  EXPECT_NE(real.back(), '/');
  setenv("ZORVI_PROGRAM_DIR", "/tmp/zorvi-elsewhere//", 1);
  // Both trailing slashes of the override are dropped.
  EXPECT_EQ(ProgramDirectory(), "/tmp/zorvi-elsewhere");
  unsetenv("ZORVI_PROGRAM_DIR");
  EXPECT_EQ(ProgramDirectory(), real);
}

TEST(HostIdentityTest, HostNameAndMachineIdAreStable) {
  EXPECT_FALSE(HostName().empty());
  EXPECT_EQ(MachineIdentifier(), MachineIdentifier());
}

}  // namespace
}  // namespace zorvi::platform
