#include "host/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvi::host {
namespace {

AgentSettings Parse(std::vector<const char*> args, bool* go_on = nullptr) {
  AgentSettings s;
  bool ok = ParseArguments(static_cast<int>(args.size()), args.data(), &s);
  if (go_on != nullptr) *go_on = ok;
  return s;
}

TEST(CommandLineTest, Ports) {
  struct Case {
    std::vector<const char*> args;
    int port;
  } cases[] = {
      {{"zorvi"}, 32658},
      {{"zorvi", "-p40000"}, 40000},
      {{"zorvi", "-P40000"}, 40000},
      {{"zorvi", "-xp40000"}, 40000},
      {{"zorvi", "-p", "40000"}, 0},  // a value in a separate argument is not read
      {{"zorvi", "-p40000x"}, 40000},
      {{"zorvi", "-q"}, 32658},            // no p: nothing
      {{"zorvi", "-p99999999999999"}, 0},  // too large for a number: no port
      {{"zorvi", "p40000"}, 32658},        // not an option: an ignored word
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.args).port, c.port) << c.args.back();
  }
}

TEST(CommandLineTest, FlagsInAnyCaseAndPosition) {
  AgentSettings s = Parse({"ZORVI", "nogui", "Managed", "QUIET"});
  EXPECT_TRUE(s.managed);
  EXPECT_TRUE(s.quiet);
  EXPECT_TRUE(s.no_console);
  EXPECT_FALSE(s.install);
  EXPECT_FALSE(Parse({"/opt/MANAGED"}).managed) << "equal to the word, not containing it";
  EXPECT_TRUE(Parse({"managed"}).managed) << "the program name counts too";
  s = Parse({"zorvi", "ReInstall"});
  EXPECT_TRUE(s.install);
  EXPECT_TRUE(s.uninstall);
  s = Parse({"zorvi", "uninstall"});
  EXPECT_FALSE(s.install);
  EXPECT_TRUE(s.uninstall);
}

TEST(CommandLineTest, QuestionMarkAsksForUsage) {
  bool go_on = true;
  AgentSettings s = Parse({"zorvi", "-p40000", "/?"}, &go_on);
  EXPECT_FALSE(go_on);
  EXPECT_EQ(UsageText(s.port),
            "Zorvi V5.46\nOptions:\n       -p = Sets Websocket server port (default=40000)\n");
  Parse({"zor?vi"}, &go_on);
  EXPECT_TRUE(go_on) << "a '?' in the program name does not count";
}

}  // namespace
}  // namespace zorvi::host
