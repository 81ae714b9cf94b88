/*
 * Starts programs for the peer tests. RunCommand runs one to completion under a timeout and
 * captures its stdout and stderr through pipes. BackgroundProcess starts one with its output sent
 * to files, and later stops and reaps it. Both go through Spawn, which resolves a bare name with
 * FindProgram, builds the child's environment from the current one plus the given changes, and
 * forks and execs with stdin on /dev/null. InNamespace prefixes a command with ip netns exec so it
 * runs in a named network namespace.
 */
#include "tests/peers/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// The current process environment, which BuildEnvironment uses as the base of each child's
// environment.
extern char** environ;

namespace zorvi::peers {
namespace {

using Clock = std::chrono::steady_clock;

// A root shell's directories, so that ip, tc and sysctl are found under a bare environment.
constexpr const char* kSystemDirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

// Changes override inherited values, and an empty value removes the variable. Each system dir
// missing from PATH is appended, so PATH=/opt/bin becomes /opt/bin:/usr/sbin:/sbin:/usr/bin:/bin.
// The result comes out sorted by name because it is built from a std::map.
std::vector<std::string> BuildEnvironment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::string path = merged.count("PATH") != 0 ? merged["PATH"] : "";
  for (const char* dir : kSystemDirs) {
    // Wrapping both sides in colons matches whole entries only, so /usr/bin/x does not count as
    // /usr/bin.
    if ((":" + path + ":").find(std::string(":") + dir + ":") == std::string::npos) {
      path += (path.empty() ? "" : ":") + std::string(dir);
    }
  }
  merged["PATH"] = path;
  std::vector<std::string> out;
  for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

// The pointers point into texts, which must outlive the result and must not be resized. The
// trailing nullptr ends the array as execve expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Forks and execs; in the child only async-signal-safe calls happen after fork.
pid_t Spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            int out_fd, int err_fd, std::string* error) {
  if (argv.empty()) {
    *error = "empty command";
    return -1;
  }
  // A bare name is resolved before fork, so a missing program fails here with "not found" instead
  // of exiting 127 in the child.
  if (argv[0].find('/') == std::string::npos) {
    const std::string found = FindProgram(argv[0]);
    if (found.empty()) {
      *error = argv[0] + ": not found";
      return -1;
    }
    argv[0] = found;
  }
  std::vector<std::string> envs = BuildEnvironment(env);
  std::vector<char*> arg_pointers = Pointers(argv);
  std::vector<char*> env_pointers = Pointers(envs);
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    // Reached only if execve fails, and RunCommand then reports exit_code 127.
    _exit(127);
  }
  return pid;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Searches this process's PATH first and then the system dirs, returning the first executable
// candidate, or "" if there is none. Empty PATH entries are skipped.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::stringstream s(path);
    std::string dir;
    while (std::getline(s, dir, ':')) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  for (const char* dir : kSystemDirs) dirs.emplace_back(dir);
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// An empty ns returns argv unchanged. Otherwise {"ping","-c1"} in namespace "a" becomes
// {"ip","netns","exec","a","ping","-c1"}.
std::vector<std::string> InNamespace(const std::string& ns, std::vector<std::string> argv) {
  if (ns.empty()) return argv;
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// On a pipe failure the result keeps its defaults, and on a spawn failure err holds the reason.
// Each pass polls both pipes for up to 20 ms, drains them and checks for exit, so the child is not
// blocked on a full pipe. Past the deadline the child is killed and timed_out is set. exit_code is
// filled only after a normal exit.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeout_ms,
                         const std::map<std::string, std::string>& env) {
  CommandResult result;
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of exec'd programs. dup2 in the child clears the flag on
  // fds 1 and 2, so only those reach the program.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  std::string error;
  const pid_t pid = Spawn(argv, env, out_pipe[1], err_pipe[1], &error);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    result.err = error;
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  // Non-blocking, so drain's read loop stops at an empty pipe instead of waiting.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  const auto drain = [&] {
    char buf[8192];
    for (int fd : {out_pipe[0], err_pipe[0]}) {
      for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        (fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    poll(fds, 2, 20);
    drain();
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
  }
  // Collects output written between the last drain in the loop and the child's exit.
  drain();
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

BackgroundProcess::~BackgroundProcess() {
  // A child still unreaped at destruction is sent SIGKILL and waited for, up to 5 s.
  if (!reaped_) Stop(SIGKILL, 5000);
}

bool BackgroundProcess::Start(const std::vector<std::string>& argv, const std::string& out_path,
                              const std::string& err_path,
                              const std::map<std::string, std::string>& env, std::string* error) {
  // Refuses while an earlier child is unreaped. The files are truncated, and the parent closes its
  // descriptors right after Spawn because the child holds its own copies on fds 1 and 2.
  if (!reaped_) {
    *error = "already running";
    return false;
  }
  out_path_ = out_path;
  err_path_ = err_path;
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) {
    *error = "cannot create " + out_path + " or " + err_path;
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return false;
  }
  pid_ = Spawn(argv, env, out_fd, err_fd, error);
  close(out_fd);
  close(err_fd);
  if (pid_ < 0) return false;
  reaped_ = false;
  return true;
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  // Once waitpid reports the exit, status_ keeps it, and later calls answer false without waiting
  // again.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Sends signal and waits up to timeout_ms in 10 ms steps, then sends SIGKILL and waits without
// limit. Answers the exit code, or -1 for a death by signal. Calling it again after the child is
// reaped answers the same value from status_.
int BackgroundProcess::Stop(int signal, int timeout_ms) {
  if (!reaped_) {
    kill(pid_, signal);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (waitpid(pid_, &status_, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string BackgroundProcess::out() const {
  // Reads the whole file on every call, so it returns whatever the child has written so far.
  return ReadWhole(out_path_);
}
std::string BackgroundProcess::err() const {
  return ReadWhole(err_path_);
}

}  // namespace zorvi::peers
