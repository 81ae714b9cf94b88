/*
 * Runs a program as a forked child with execv, sends its standard output and error to numbered
 * files under output_dir, and reaps it once. Wait polls waitpid with WNOHANG every 5 ms and sends
 * SIGKILL at the deadline. Stop sends a signal and then waits, and the destructor kills and reaps
 * any child not reaped yet. out() and err() read the capture files whole.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.h"

namespace zorvi::e2e {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& output_dir) {
  // The counter gives each construction in this process its own stem: child1, child2, and so on.
  static int counter = 0;
  const std::string stem = output_dir + "/child" + std::to_string(++counter);
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // These environment changes happen only in the child, after fork, so the test process's
    // environment stays unchanged.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // This line runs only if execv returns, meaning the program could not be started. Wait then
    // reports 127.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

int ChildProcess::Wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal returns -1, the same value as a time-out.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::Stop(int signal, int timeout_ms) {
  if (!reaped_) kill(pid_, signal);
  return Wait(timeout_ms);
}

std::string ChildProcess::out() const {
  return testing::ReadFileBytes(out_path_);
}
std::string ChildProcess::err() const {
  return testing::ReadFileBytes(err_path_);
}

}  // namespace zorvi::e2e
