#include "host/command_line.h"

#include <gtest/gtest.h>

#include <string>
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

// The strict reading around the grammar: help, a port no listener can have and an option the
// agent does not know end the program at once; the described words mean what they always did.
TEST(CommandLineTest, StrictReading) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<const char*> args;
    Action action;
    int port;           // for kRun and kHelp (the usage shows it)
    const char* error;  // a part of the message, for kError
  } cases[] = {
      {{"zorvi"}, Action::kRun, 32658, ""},
      {{"zorvi", "-p40000"}, Action::kRun, 40000, ""},
      {{"zorvi", "-P40000"}, Action::kRun, 40000, ""},
      {{"zorvi", "-xp40000"}, Action::kRun, 40000, ""},
      {{"zorvi", "-p65535"}, Action::kRun, 65535, ""},
      {{"zorvi", "-p1"}, Action::kRun, 1, ""},
      {{"zorvi", "install", "-p40000"}, Action::kRun, 40000, ""},
      {{"zorvi", "nogui", "quiet"}, Action::kRun, 32658, ""},
      {{"zorvi", "--ALLOW-Origin=HTTPS://Tests.Example/"}, Action::kRun, 32658, ""},
      {{"zorvi", "--allow-server=10.0.0.1:80"}, Action::kRun, 32658, ""},
      {{"zorvi", "?"}, Action::kUsage, 0, ""},
      {{"zorvi", "-p40000", "/?"}, Action::kUsage, 0, ""},
      {{"zorvi", "--help"}, Action::kHelp, 32658, ""},
      {{"zorvi", "-h"}, Action::kHelp, 32658, ""},
      {{"zorvi", "-p40000", "--HELP"}, Action::kHelp, 40000, ""},
      {{"zorvi", "-p70000"}, Action::kError, 0, "port 70000 is not between 1 and 65535"},
      {{"zorvi", "-p0"}, Action::kError, 0, "port 0 is not between 1 and 65535"},
      {{"zorvi", "-p", "40000"}, Action::kError, 0, "port 0 is not between 1 and 65535"},
      {{"zorvi", "-p99999999999999"}, Action::kError, 0, "port 0 is not"},
      // Read by the letter scan, the p of "https" would have set port 0.
      {{"zorvi", "--allow-orign=https://x"},
       Action::kError,
       0,
       "unknown option --allow-orign=https://x"},
      {{"zorvi", "--port=40000"}, Action::kError, 0, "unknown option --port=40000"},
      {{"zorvi", "--allow-origin="}, Action::kError, 0, "unknown option --allow-origin="},
      {{"zorvi", "--"}, Action::kError, 0, "unknown option --"},
      {{"zorvi", "--allow-origin=tests.example"}, Action::kError, 0, "not an origin"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.args.size() > 1 ? c.args.back() : "(none)";
    const CommandLine line = ReadCommandLine(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(line.action, c.action) << shown;
    if (c.action == Action::kRun || c.action == Action::kHelp) {
      EXPECT_EQ(line.settings.port, c.port) << shown;
    }
    if (c.action == Action::kError) {
      EXPECT_NE(line.error.find(c.error), std::string::npos) << shown << ": " << line.error;
      EXPECT_EQ(line.error.rfind("zorvi: ", 0), 0u) << line.error;
    }
  }
  // The value goes on as given: the listeners compare origins in their normal form.
  const char* origin[] = {"zorvi", "--ALLOW-Origin=HTTPS://Tests.Example/"};
  EXPECT_EQ(ReadCommandLine(2, origin).settings.allowed_origins,
            std::vector<std::string>{"HTTPS://Tests.Example/"});
  const std::string help = HelpText(40000);
  EXPECT_EQ(help.rfind(UsageText(40000), 0), 0u) << "the usage comes first";
  EXPECT_NE(help.find("--allow-origin="), std::string::npos);
  EXPECT_NE(help.find("-h, --help"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::host
