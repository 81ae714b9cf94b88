// The built plimsek-server program: its --help, --version and exit codes, its "listening on"
// line, its request log on standard error and its clean stop on SIGTERM and SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/testserver/test_client.h"

extern char** environ;

namespace zorvi::testserver {
namespace {

using Clock = std::chrono::steady_clock;

// A child process with its standard output and error on pipes; killed and reaped if the test
// leaves it running.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), PLIMSEK_SERVER_PATH);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  bool started() const { return pid_ > 0; }

  // Reads standard output until it holds the whole "listening on" line; the port's digits,
  // empty when the line did not come.
  std::string WaitForListeningPort(int timeout_ms = 10000) {
    static constexpr std::string_view kPrefix = "plimsek-server listening on 127.0.0.1:";
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t at = out_.find(kPrefix);
      size_t end = at == std::string::npos ? at : out_.find('\n', at);
      if (end != std::string::npos) {
        std::string port = out_.substr(at + kPrefix.size(), end - at - kPrefix.size());
        bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
        return digits ? port : "";
      }
      if (!ReadSome(out_fd_, &out_, deadline)) return "";
    }
  }

  // Waits for the exit and collects everything both pipes still hold. -1 on time-out or
  // death by a signal.
  int WaitForExit(int timeout_ms = 10000) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ReadSome(out_fd_, &out_, deadline)) {
    }
    while (ReadSome(err_fd_, &err_, deadline)) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int number) { kill(pid_, number); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // False at end of file or time-out.
  static bool ReadSome(int fd, std::string* into, Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    into->append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

TEST(Executable, HelpDescribesTheOptions) {
  Child child({"--help"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.WaitForExit(), 0);
  for (const char* text : {"plimsek-server", "--address", "--port", "--files", "--db",
                           "--ticket-delay", "--ticket-refuse", "--tcp-stats", "--quiet"}) {
    EXPECT_NE(child.out().find(text), std::string::npos) << text << "\n" << child.out();
  }
}

TEST(Executable, BadOptionEndsWithAnErrorAndNoListeningLine) {
  Child child({"--port", "99999"});
  ASSERT_TRUE(child.started());
  EXPECT_NE(child.WaitForExit(), 0);
  EXPECT_NE(child.err().find("--port"), std::string::npos) << child.err();
  EXPECT_EQ(child.out().find("listening"), std::string::npos);
}

// What the program itself answers for the conventions scripts rely on.
TEST(Executable, ExitCodesOfHelpVersionAndUsageErrors) {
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
    if (c.exit_code == 0) {
      EXPECT_EQ(child.err(), "");
    }
  }
}

struct StopCase {
  const char* name;
  int signal_number;
  const char* said;
};

class ExecutableRunTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ExecutableRunTest, ServesOnTheAnnouncedPortLogsAndStopsCleanly) {
  zorvi::testing::TempDir dir;
  std::string db = dir.File("reports.db");
  Child child({"--port", "0", "--db", db, "--ticket-delay", "750"});
  ASSERT_TRUE(child.started());
  std::string port_text = child.WaitForListeningPort();
  ASSERT_FALSE(port_text.empty()) << child.out();
  auto port = static_cast<uint16_t>(std::stoi(port_text));

  testing::RawResponse ticket =
      testing::Exchange(port, testing::EngineGet("127.0.0.1", "plimsek/PlimsekServer/ticket/ra"));
  EXPECT_EQ(ticket.body, "1,750,n");
  testing::RawResponse report = testing::Exchange(
      port, testing::EnginePost("127.0.0.1", "plimsek/PlimsekServer/report", "plugin=speed"));
  EXPECT_EQ(report.body, "pkzid=1&testid=1");

  child.Signal(GetParam().signal_number);
  EXPECT_EQ(child.WaitForExit(), 0) << child.err();
  EXPECT_NE(child.err().find(" GET /plimsek/PlimsekServer/ticket/ra 200 "), std::string::npos)
      << child.err();
  EXPECT_NE(child.err().find(" POST /plimsek/PlimsekServer/report 200 "), std::string::npos);
  EXPECT_NE(child.err().find(GetParam().said), std::string::npos) << child.err();

  // The report outlived the process in its database file.
  std::string error;
  auto store = ReportStore::Open(db, &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_EQ(store->Reports().size(), 1u);
  EXPECT_EQ(store->Reports()[0].body, "plugin=speed");
}

INSTANTIATE_TEST_SUITE_P(Signals, ExecutableRunTest,
                         ::testing::Values(StopCase{"sigterm", SIGTERM, "SIGTERM, stopping"},
                                           StopCase{"sigint", SIGINT, "SIGINT, stopping"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Executable, QuietWritesNoRequestLines) {
  Child child({"--port", "0", "--quiet"});
  ASSERT_TRUE(child.started());
  std::string port_text = child.WaitForListeningPort();
  ASSERT_FALSE(port_text.empty());
  auto port = static_cast<uint16_t>(std::stoi(port_text));
  EXPECT_EQ(testing::Exchange(port, testing::EngineGet("127.0.0.1", "/inspect/reports")).status,
            200);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.WaitForExit(), 0);
  EXPECT_EQ(child.err().find(" GET /inspect"), std::string::npos) << child.err();
}

TEST(Executable, APortInUseIsReported) {
  Child first({"--port", "0", "--quiet"});
  std::string port_text = first.WaitForListeningPort();
  ASSERT_FALSE(port_text.empty());
  Child second({"--port", port_text, "--quiet"});
  EXPECT_EQ(second.WaitForExit(), 1);
  EXPECT_NE(second.err().find("bind"), std::string::npos) << second.err();
}

}  // namespace
}  // namespace zorvi::testserver
