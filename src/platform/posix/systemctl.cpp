/*
 * Runs an external program with standard input from /dev/null and standard output captured through
 * a pipe, under a time limit, and builds a systemctl runner on it. RunCommand spawns the child and
 * reads the pipe until end of file or the deadline, keeping at most kMaxCommandOutput bytes. It
 * then hands the same deadline to Reap, which collects the exit status or kills the child.
 * RealSystemctl wraps RunCommand and adds --user in user scope.
 */
#include "platform/systemctl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace zorvi::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Reaps the child by the deadline, killing it when it has not ended by then. The exit status,
// or -1.
int Reap(pid_t pid, SteadyTime deadline) {
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal also gives -1, so callers cannot tell it from a timeout or a
    // failed wait.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Past the deadline the child is killed and then waited for without WNOHANG, so it is still
  // reaped.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

}  // namespace

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& arguments,
                         int timeout_ms) {
  CommandResult result;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  // The child starts with the signals this process blocks (the agent blocks SIGTERM for its
  // own sigwait) unblocked again.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's copy of the write end must close here; while this process holds a writer, read
  // would never see end of file.
  write_end.Reset();
  if (spawned != 0) return result;
  result.ran = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout or error loops back; the recomputed time left then ends the loop once the
    // deadline passes.
    if (ready <= 0) continue;
    const ssize_t n = read(read_end.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Once kMaxCommandOutput is reached, room is zero: reading goes on so the child is not stuck
    // on a full pipe, but the bytes are dropped.
    const size_t room = kMaxCommandOutput - result.output.size();
    result.output.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
  result.exit_code = Reap(pid, deadline);
  return result;
}

SystemctlRunner RealSystemctl(bool user_scope) {
  return [user_scope](const std::vector<std::string>& arguments) {
    std::vector<std::string> all;
    // --user goes in front of the caller's subcommand.
    if (user_scope) all.emplace_back("--user");
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunCommand("systemctl", all, kSystemctlTimeoutMs);
  };
}

}  // namespace zorvi::platform
