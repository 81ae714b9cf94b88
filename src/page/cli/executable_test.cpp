// The built zorvi-page program: its exit codes for --version, --help and bad command lines, and
// what its progress looks like on a terminal, on a terminal whose TERM is "dumb", and in a
// pipe. Standard error is a pipe or the slave side of a pseudo-terminal of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "page/cli/agent_messages_fixture.h"
#include "page/cli/scripted_agent.h"

extern char** environ;

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;
using Clock = std::chrono::steady_clock;

struct ProgramRun {
  int exit_code = -1;  // -1: it did not end by itself within the time limit (then killed)
  std::string out;
  std::string err;
};

// Runs zorvi-page with args, the environment plus env, and standard error on a pipe or (on a
// pseudo-terminal in raw mode, so that line ends stay as written) a terminal.
ProgramRun RunProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, bool err_on_terminal) {
  ProgramRun run;
  int out[2];
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (err_on_terminal) {
    err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) return run;
    err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (err[1] < 0 || tcgetattr(err[1], &raw) != 0) return run;
    cfmakeraw(&raw);
    tcsetattr(err[1], TCSANOW, &raw);
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    return run;
  }
  std::vector<std::string> storage = {ZORVI_PAGE_PATH};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) environment[key] = value;
  std::vector<std::string> env_storage;
  for (const auto& [key, value] : environment) env_storage.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return run;
  }
  // A pseudo-terminal's master reads EIO, not end of file, once the slave is closed: both
  // ends count as the end of that stream.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        into[i]->append(buffer, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open_streams;
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  if (open_streams > 0) kill(pid, SIGKILL);
  if (waitpid(pid, &status, 0) != pid) return run;
  if (open_streams == 0 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

TEST(PageExecutableTest, ExitCodesOfVersionHelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;  // standard output starts with this
    const char* err;  // standard error holds this
  } cases[] = {
      {{"--version"}, 0, "zorvi-page 5.46\n", ""},
      {{"--help"}, 0, "zorvi-page", ""},
      {{"route", "--help"}, 0, "trace route", ""},
      {{}, 2, "", "subcommand"},
      {{"speed"}, 2, "", "--server"},
      {{"voip", "--server", "x", "--agent", "http://x"}, 2, "", "ws://"},
      {{"firewall", "--server", "x"}, 2, "", "--tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const ProgramRun run = RunProgram(c.args, {}, false);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

// A whole speed run through the program: escapes only where standard error is a terminal that
// can redraw; plain progress lines in a pipe and under TERM=dumb.
TEST(PageExecutableTest, ProgressFollowsTheTerminal) {
  struct Case {
    const char* name;
    bool err_on_terminal;
    const char* term;
    bool redrawn;
  } cases[] = {
      {"terminal", true, "xterm", true},
      {"dumb terminal", true, "dumb", false},
      {"pipe", false, "xterm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgentOptions o;
    o.script = TwoDirectionRun();
    ScriptedAgent agent(o);
    const ProgramRun run = RunProgram(
        {"speed", "--server", "127.0.0.1:9", "--agent", agent.url(), "--duration", "2000"},
        {{"TERM", c.term}}, c.err_on_terminal);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("Report id         1234\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("download [##########----------]  52%  931.4 Mbit/s"), std::string::npos)
        << run.err;
    if (c.redrawn) {
      EXPECT_NE(run.err.find("\r\x1b[K"), std::string::npos) << run.err;
      continue;
    }
    EXPECT_EQ(run.err.find("\x1b["), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("download [##########----------]  52%  931.4 Mbit/s\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace zorvi::pagecli
