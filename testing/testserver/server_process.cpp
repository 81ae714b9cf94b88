#include "testing/testserver/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace zorvi::testserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what either pipe holds, waiting until something came; false once both are at their end
// or the time ran out. A pipe at its end is closed and its descriptor set to -1.
bool Pump(int* out_fd, std::string* out, int* err_fd, std::string* err,
          Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{*out_fd, POLLIN, 0}, {*err_fd, POLLIN, 0}};
    if (*out_fd < 0 && *err_fd < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) return false;
    bool got = false;
    int* fds[2] = {out_fd, err_fd};
    std::string* into[2] = {out, err};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(*fds[i], buffer, sizeof(buffer));
      if (n > 0) {
        into[i]->append(buffer, static_cast<size_t>(n));
        got = true;
      } else {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
    if (got) return true;
  }
}

}  // namespace

ServerProcess::ServerProcess(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The test's own blocked signals are not the server's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::string ServerProcess::WaitForLine(std::string_view prefix, int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t at = out_.find(prefix);
    size_t end = at == std::string::npos ? at : out_.find('\n', at);
    if (end != std::string::npos) return out_.substr(at + prefix.size(), end - at - prefix.size());
    if (!Pump(&out_fd_, &out_, &err_fd_, &err_, deadline)) return "";
  }
}

std::string ServerProcess::WaitForListeningPort(int timeout_ms) {
  std::string port = WaitForLine("plimsek-server listening on 127.0.0.1:", timeout_ms);
  const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  return digits ? port : "";
}

uint16_t ServerProcess::WaitForAdminPort(int timeout_ms) {
  const std::string rest = WaitForLine("plimsek-server admin on ", timeout_ms);
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return 0;
  const std::string port = rest.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(port));
}

bool ServerProcess::WaitForError(std::string_view text, int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (err_.find(text) == std::string::npos) {
    if (!Pump(&out_fd_, &out_, &err_fd_, &err_, deadline)) return false;
  }
  return true;
}

int ServerProcess::WaitForExit(int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Pump(&out_fd_, &out_, &err_fd_, &err_, deadline)) {
  }
  int status = 0;
  // Both pipes at their end: the process is exiting, so wait for it. Otherwise the time ran out
  // (poll's whole milliseconds can end a hair before the deadline, so the clock cannot tell)
  // and a process still running is not waited for longer.
  const bool exiting = out_fd_ < 0 && err_fd_ < 0;
  if (waitpid(pid_, &status, exiting ? 0 : WNOHANG) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServerProcess::Signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

}  // namespace zorvi::testserver::testing
