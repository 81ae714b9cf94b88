#include "host/service_program_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zorvi::host {
namespace {

// A system service runs as a user of its own: a program under a directory that keeps others
// out (a build under /root) would fail with 203/EXEC and restart for ever while install says
// OK, so install refuses it and says where to put it.
TEST(ServiceProgramCheckTest, EveryDirectoryOnThePathMustLetOthersThrough) {
  const std::map<std::string, uint32_t> modes = {
      {"/", 0755},
      {"/root", 0700},
      {"/root/zorvi", 0755},
      {"/usr", 0755},
      {"/usr/local", 0755},
      {"/usr/local/bin", 0755},
      {"/usr/local/bin/zorvi", 0755},
      {"/opt", 0755},
      {"/opt/z", 0750},
      {"/opt/z/zorvi", 0755},
      {"/srv", 0711},
      {"/srv/zorvi", 0700},
      {"/srv/ok", 0755},
  };
  auto examine = [&modes](const std::string& path) -> std::optional<platform::PathMode> {
    const auto it = modes.find(path);
    if (it == modes.end()) return std::nullopt;
    return platform::PathMode{
        path != "/" && path.find("zorvi") == std::string::npos && path != "/srv/ok", it->second};
  };
  struct Case {
    const char* program;
    const char* problem;  // "" when the service can run it, else a part of the message
  } cases[] = {
      {"/usr/local/bin/zorvi", ""},
      {"/srv/ok", ""},  // 0711: others may pass through without listing
      {"/root/zorvi", "/root does not let other users through (mode 0700)"},
      {"/opt/z/zorvi", "/opt/z does not let other users through (mode 0750)"},
      {"/srv/zorvi", "/srv/zorvi may not be run by other users (mode 0700)"},
      {"/nowhere/zorvi", "/nowhere cannot be examined"},
      {"zorvi", "needs the program's full path"},
  };
  for (const Case& c : cases) {
    const std::string problem =
        ServiceProgramProblem(c.program, platform::ServiceScope::kSystem, examine);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "") << c.program;
      continue;
    }
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.program << ": " << problem;
    if (c.program[0] == '/') {
      EXPECT_NE(
          problem.find("sudo install -m 755 " + std::string(c.program) + " /usr/local/bin/zorvi"),
          std::string::npos)
          << problem;
    }
  }
  // A user service runs as the user who installs it: nothing to check.
  EXPECT_EQ(ServiceProgramProblem("/root/zorvi", platform::ServiceScope::kUser, examine), "");
}

}  // namespace
}  // namespace zorvi::host
