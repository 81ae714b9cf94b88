// The built plimsek-server program: its --help, --version and exit codes, its "listening on"
// line, its request log on standard error and its clean stop on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/testserver/server_process.h"
#include "testing/testserver/test_client.h"

namespace zorvi::testserver {
namespace {

// The built program, with its output on pipes.
class Child : public testing::ServerProcess {
 public:
  // Runs the binary whose path the build passes in PLIMSEK_SERVER_PATH, with args as its command
  // line.
  explicit Child(std::vector<std::string> args)
      : ServerProcess(PLIMSEK_SERVER_PATH, std::move(args)) {}
};

// --help must exit 0 and mention the program name and each listed option on standard output.
TEST(Executable, HelpDescribesTheOptions) {
  Child child({"--help"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.WaitForExit(), 0);
  for (const char* text : {"plimsek-server", "--address", "--port", "--files", "--db",
                           "--ticket-delay", "--ticket-refuse", "--tcp-stats", "--quiet"}) {
    EXPECT_NE(child.out().find(text), std::string::npos) << text << "\n" << child.out();
  }
}

// Port 99999 is beyond the 16-bit port range. The program must therefore fail before listening,
// name the option on standard error and never print its listening line.
TEST(Executable, BadOptionEndsWithAnErrorAndNoListeningLine) {
  Child child({"--port", "99999"});
  ASSERT_TRUE(child.started());
  EXPECT_NE(child.WaitForExit(), 0);
  EXPECT_NE(child.err().find("--port"), std::string::npos) << child.err();
  EXPECT_EQ(child.out().find("listening"), std::string::npos);
}

// What the program itself answers for the conventions scripts rely on.
TEST(Executable, ExitCodesOfHelpVersionAndUsageErrors) {
  // out is matched as a prefix of standard output and err as a substring of standard error, so an
  // empty string passes either check. Usage errors are expected to exit 2.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;  // standard output starts with this
    const char* err;  // standard error holds this
  } cases[] = {
      {{"--version"}, 0, "plimsek-server 5.46\n", ""},
      {{"--help"}, 0, "plimsek-server", ""},
      {{"--bogus"}, 2, "", "bogus"},
      {{"--port", "99999"}, 2, "", "--port"},
      {{"--firewall-ports", "0-10"}, 2, "", "--firewall-ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Child child(c.args);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.WaitForExit(), c.exit_code) << child.err();
    EXPECT_TRUE(child.out().starts_with(c.out)) << child.out();
    EXPECT_NE(child.err().find(c.err), std::string::npos) << child.err();
    // Success must also leave standard error empty.
    if (c.exit_code == 0) {
      EXPECT_EQ(child.err(), "");
    }
  }
}

// name labels the instantiation. said is the text the server must write to standard error for that
// signal.
struct StopCase {
  const char* name;
  int signal_number;
  const char* said;
};

class ExecutableRunTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ExecutableRunTest, ServesOnTheAnnouncedPortLogsAndStopsCleanly) {
  zorvi::testing::TempDir dir;
  std::string db = dir.File("reports.db");
  // Port 0 lets the system choose, and the chosen port is read back from the listening line. The
  // database file lets the report be checked after exit.
  Child child({"--port", "0", "--db", db, "--ticket-delay", "750"});
  ASSERT_TRUE(child.started());
  std::string port_text = child.WaitForListeningPort();
  ASSERT_FALSE(port_text.empty()) << child.out();
  auto port = static_cast<uint16_t>(std::stoi(port_text));

  testing::RawResponse ticket =
      testing::Exchange(port, testing::EngineGet("127.0.0.1", "plimsek/PlimsekServer/ticket/ra"));
  // The 750 given to --ticket-delay must come back in the ticket answer.
  EXPECT_EQ(ticket.body, "1,750,n");
  testing::RawResponse report = testing::Exchange(
      port, testing::EnginePost("127.0.0.1", "plimsek/PlimsekServer/report", "plugin=speed"));
  // The first report into an empty database gets 1 in both fields.
  EXPECT_EQ(report.body, "pkzid=1&testid=1");

  child.Signal(GetParam().signal_number);
  // The server must exit 0 and must already have logged both requests with status 200.
  EXPECT_EQ(child.WaitForExit(), 0) << child.err();
  EXPECT_NE(child.err().find(" GET /plimsek/PlimsekServer/ticket/ra 200 "), std::string::npos)
      << child.err();
  EXPECT_NE(child.err().find(" POST /plimsek/PlimsekServer/report 200 "), std::string::npos);
  EXPECT_NE(child.err().find(GetParam().said), std::string::npos) << child.err();

  // The report outlived the process in its database file.
  std::string error;
  StoreSettings store_settings;
  store_settings.location = db;
  // A fresh store opened on the same file must hold exactly the one posted body.
  auto store = OpenReportStore(store_settings, &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_EQ(store->Reports().size(), 1u);
  EXPECT_EQ(store->Reports()[0].body, "plugin=speed");
}

// The lambda turns each case's name into the test name suffix, such as sigterm.
INSTANTIATE_TEST_SUITE_P(Signals, ExecutableRunTest,
                         ::testing::Values(StopCase{"sigterm", SIGTERM, "SIGTERM, draining"},
                                           StopCase{"sigint", SIGINT, "SIGINT, stopping"}),
                         [](const auto& test) { return std::string(test.param.name); });

// With --quiet, requests are still served, but no request line reaches standard error.
TEST(Executable, QuietWritesNoRequestLines) {
  Child child({"--port", "0", "--quiet"});
  ASSERT_TRUE(child.started());
  std::string port_text = child.WaitForListeningPort();
  ASSERT_FALSE(port_text.empty());
  auto port = static_cast<uint16_t>(std::stoi(port_text));
  // The inspection routes answer on the admin listener only: 200 there and 404 on the main port.
  const uint16_t admin = child.WaitForAdminPort();
  ASSERT_NE(admin, 0) << child.out();
  EXPECT_EQ(testing::Exchange(admin, testing::EngineGet("127.0.0.1", "/inspect/reports")).status,
            200);
  EXPECT_EQ(testing::Exchange(port, testing::EngineGet("127.0.0.1", "/inspect/reports")).status,
            404);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitForExit(), 0);
  EXPECT_EQ(child.err().find(" GET /inspect"), std::string::npos) << child.err();
}

TEST(Executable, APortInUseIsReported) {
  Child first({"--port", "0", "--quiet"});
  std::string port_text = first.WaitForListeningPort();
  ASSERT_FALSE(port_text.empty());
  // The second process asks for the port the first one still holds.
  Child second({"--port", port_text, "--quiet"});
  // A failed bind exits 1, which keeps it apart from the usage errors above that exit 2. Standard
  // error must mention bind.
  EXPECT_EQ(second.WaitForExit(), 1);
  EXPECT_NE(second.err().find("bind"), std::string::npos) << second.err();
}

}  // namespace
}  // namespace zorvi::testserver
