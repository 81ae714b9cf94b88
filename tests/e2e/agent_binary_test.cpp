// The zorvi program itself: command line, single instance, start-up log, signals.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/child_process.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

const std::string kZorvi = ZORVI_BINARY;

class AgentBinaryTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"ZORVI_PROGRAM_DIR", dir_.path()}, {"ZORVI_LOCK_FILE", dir_.File("zorvi.lock")}};
  }
  std::unique_ptr<ChildProcess> Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kZorvi};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(kZorvi, argv, Env(), dir_.path());
  }
  // Waits until a page can exchange the version query on port.
  static bool Answers(int port, bool secure = false, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      PageConnection page;
      if (page.Connect(std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) +
                       "/") &&
          page.SendRequest(99, 0) && page.Next(2000) == "%%0101000999010200005.46") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Log() const { return testing::ReadFileBytes(dir_.File("log.txt")); }

  testing::TempDir dir_;
};

TEST_F(AgentBinaryTest, QuestionMarkPrintsTheUsage) {
  auto p = Run({"-p40000", "/?"});
  EXPECT_EQ(p->Wait(5000), 0);
  EXPECT_EQ(p->out(),
            "Zorvi V5.46\nOptions:\n       -p = Sets Websocket server port (default=40000)\n");
}

TEST_F(AgentBinaryTest, NoArgumentsListensOnTheDefaultPorts) {
  PageConnection probe;
  if (probe.Connect("ws://127.0.0.1:32658/") || probe.Connect("ws://127.0.0.1:32660/")) {
    GTEST_SKIP() << "another program already uses 32658 or 32660";
  }
  auto p = Run({});
  EXPECT_TRUE(Answers(32658));
  EXPECT_TRUE(Answers(32660, true));
  EXPECT_EQ(p->Stop(SIGTERM), 0);
}

TEST_F(AgentBinaryTest, PortOptionForms) {
  for (const char* form : {"-p", "-P", "-xp"}) {
    const int port = FreePortPair();
    auto p = Run({form + std::to_string(port)});
    EXPECT_TRUE(Answers(port)) << form;
    EXPECT_TRUE(Answers(port + 2, true)) << form;
    EXPECT_EQ(p->Stop(SIGTERM), 0);
  }
}

// A command line the agent cannot run as asked ends it at once: help on standard output with
// exit 0, anything else with the reason and the help on standard error and exit 2 (a port no
// page could find, a misspelt option that the letter scan would read as the port option).
TEST_F(AgentBinaryTest, StrictCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;  // the start of standard output
    const char* err;  // a part of standard error
  } cases[] = {
      {{"--help"},
       0,
       "Zorvi V5.46\nOptions:\n       -p = Sets Websocket server port (default=32658)\n",
       ""},
      {{"-p40000", "-h"},
       0,
       "Zorvi V5.46\nOptions:\n       -p = Sets Websocket server port (default=40000)\n",
       ""},
      {{"-p70000"}, 2, "", "zorvi: port 70000 is not between 1 and 65535"},
      // A value in a separate argument is not read: port 0, which no listener can have.
      {{"-p", "40000"}, 2, "", "zorvi: port 0 is not between 1 and 65535"},
      {{"--allow-orign=https://x"},
       2,
       "",
       "zorvi: unknown option --allow-orign=https://x\nZorvi V5.46"},
      {{"--allow-origin=tests.example"}, 2, "", "not an origin"},
  };
  for (const Case& c : cases) {
    auto p = Run(c.args);
    EXPECT_EQ(p->Wait(5000), c.exit_code) << c.args[0];
    EXPECT_EQ(p->out().rfind(c.out, 0), 0u) << c.args[0] << ": " << p->out();
    if (c.exit_code == 0) {
      EXPECT_NE(p->out().find("--allow-origin="), std::string::npos) << p->out();
      EXPECT_EQ(p->err(), "");
    } else {
      EXPECT_EQ(p->out(), "");
      EXPECT_NE(p->err().find(c.err), std::string::npos) << c.args[0] << ": " << p->err();
    }
  }
  // None of them started an agent.
  EXPECT_EQ(Log().find("Starting Websocket Server"), std::string::npos) << Log();
}

TEST_F(AgentBinaryTest, SecondCopyAndTheStartUpLog) {
  const int port = FreePortPair();
  auto first = Run({"-p" + std::to_string(port)});
  ASSERT_TRUE(Answers(port));
  auto second = Run({"-p" + std::to_string(FreePortPair())});
  EXPECT_EQ(second->Wait(5000), 0);
  EXPECT_EQ(second->err(), "Zorvi is already running\n");
  auto quiet = Run({"quiet"});
  EXPECT_EQ(quiet->Wait(5000), 0);
  EXPECT_EQ(quiet->err(), "");
  EXPECT_TRUE(Answers(port)) << "the first copy keeps serving";

  // One second after the start the log is switched off: later messages are not in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE(Answers(port));
  EXPECT_EQ(first->Stop(SIGINT), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("StartSoftwareAgent\nZorvi Version 5.46\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WebServer active on port " + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_EQ(log.find("StopSoftwareAgent"), std::string::npos) << log;
  EXPECT_EQ(first->out(), "Zorvi is now running in the background\n");
}

// The process state letter of /proc/<pid>/stat ('T' when stopped); 0 when it cannot be read.
char ProcessState(pid_t pid) {
  const std::string stat = testing::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

// Started in the background of a shell ("zorvi &"), the agent shares the terminal with the
// shell: a key typed there is the shell's, and must neither stop the agent nor reach it.
TEST_F(AgentBinaryTest, InTheBackgroundOfATerminalItIsNeverStopped) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  }
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const int port = FreePortPair();
  const std::string port_arg = "-p" + std::to_string(port);
  const std::string dir_env = "ZORVI_PROGRAM_DIR=" + dir_.path();
  const std::string lock_env = "ZORVI_LOCK_FILE=" + dir_.File("zorvi.lock");
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // The "shell": leads a session on the terminal and stays its foreground group.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    const pid_t agent = fork();
    if (agent == 0) {
      setpgid(0, 0);  // a background job
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      const char* argv[] = {kZorvi.c_str(), port_arg.c_str(), nullptr};
      const char* envp[] = {dir_env.c_str(), lock_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
      execve(kZorvi.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      _exit(127);
    }
    setpgid(agent, agent);
    (void)!write(pids[1], &agent, sizeof(agent));
    int status = 0;
    waitpid(agent, &status, 0);
    _exit(0);
  }
  close(slave);
  pid_t agent = -1;
  ASSERT_EQ(read(pids[0], &agent, sizeof(agent)), static_cast<ssize_t>(sizeof(agent)));
  close(pids[0]);
  close(pids[1]);
  const bool answered = Answers(port);
  // Keys typed at the shell's prompt; a reading agent would be stopped at once.
  ASSERT_EQ(write(master, "t\n", 2), 2);
  bool stopped = false;
  for (int i = 0; i < 30 && !stopped; ++i) {
    stopped = ProcessState(agent) == 'T';
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(stopped) << "the agent was stopped by its terminal";
  EXPECT_TRUE(Answers(port)) << "the agent serves pages all the while";
  // A stopped agent would stop again at its next read: it gets 10 s to end, then is killed.
  kill(agent, SIGTERM);
  kill(agent, SIGCONT);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(shell, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(agent, SIGKILL);
      waitpid(shell, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(master);
}

// SIGTERM ends the agent within five seconds whatever it is doing.
class StopTest : public AgentBinaryTest {
 protected:
  void SetUp() override {
    std::string big(12000000, '\x01');
    ASSERT_TRUE(testing::WriteFileBytes(files_.File("big.bin"), big));
    testserver::ServerSettings s;
    s.port = 0;
    s.quiet = true;
    s.files_dir = files_.path();
    s.xfer = 100000000000ull;
    s.speed.download_listen = 0;
    s.speed.upload_listen = 0;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
    port_ = FreePortPair();
    agent_ = Run({"-p" + std::to_string(port_)});
    ASSERT_TRUE(Answers(port_));
    ASSERT_TRUE(page_.Connect("ws://127.0.0.1:" + std::to_string(port_) + "/"));
  }
  void TearDown() override {
    agent_.reset();
    if (server_) server_->Stop();
  }
  // Sends SIGTERM; the exit code, and how long the exit took.
  int StopAndTime(double* seconds) {
    const auto start = std::chrono::steady_clock::now();
    const int code = agent_->Stop(SIGTERM, 10000);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return code;
  }
  // Nothing but the agent's own files in its directory afterwards.
  void ExpectOnlyTheAgentsFiles() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "log.txt" || name == "varnaquil.cfg" || name == "zorvi.lock" ||
                  name == "stdout" || name == "stderr" || name.find(".out") != std::string::npos ||
                  name.find(".err") != std::string::npos)
          << "left behind: " << name;
    }
  }

  testing::TempDir files_;
  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> agent_;
  PageConnection page_;
};

TEST_F(StopTest, DuringALongDelayedEcho) {
  ASSERT_TRUE(page_.SendRequest(14, 0, "600000", "42"));
  // The connection's thread is in the delay once a later request of it goes unanswered.
  ASSERT_TRUE(page_.SendRequest(99, 0));
  ASSERT_EQ(page_.Next(300), std::nullopt);
  double seconds = 0;
  EXPECT_EQ(StopAndTime(&seconds), 0);
  EXPECT_LT(seconds, 5.0);
  ExpectOnlyTheAgentsFiles();
}

TEST_F(StopTest, DuringASixtySecondSpeedTest) {
  ASSERT_TRUE(page_.SendRequest(
      12, 0, "testtype=speed&testto=" + server_text_ + "&testtime=60000&doupload=no"));
  const auto seen =
      page_.Until([](const std::string& m) { return m.rfind("%%010100010401020023", 0) == 0; });
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().rfind("%%010100010401020023", 0), 0u)
      << "no progress: the test is not running";
  double seconds = 0;
  EXPECT_EQ(StopAndTime(&seconds), 0);
  EXPECT_LT(seconds, 5.0);
  ExpectOnlyTheAgentsFiles();
}

TEST_F(StopTest, DuringATwelveMegabyteFileTransfer) {
  ASSERT_TRUE(page_.SendRequest(10, 0, "*", "dh=" + server_text_));
  ASSERT_TRUE(page_.SendRequest(11, 0, "", "plimsek/big.bin"));
  const std::optional<std::string> first = page_.Next(20000);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->rfind("%%010100020021020", 0), 0u) << "the first chunk is on its way";
  double seconds = 0;
  EXPECT_EQ(StopAndTime(&seconds), 0);
  EXPECT_LT(seconds, 5.0);
  ExpectOnlyTheAgentsFiles();
}

}  // namespace
}  // namespace zorvi::e2e
