/*
 * Runs a tinyproxy process for one test. The constructor picks a free loopback port, writes a
 * configuration naming it, and spawns the binary with its output in a log file. WaitReady then
 * polls with connects, and the destructor terminates and reaps the process. A failed spawn leaves
 * pid_ at -1, so WaitReady answers false and the destructor does nothing.
 */
#include "testing/http/tinyproxy_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/loopback.h"

extern char** environ;

namespace zorvi::engine::testing {

bool Tinyproxy::Available() {
  return access(kPath, X_OK) == 0;
}

Tinyproxy::Tinyproxy(const zorvi::testing::TempDir& dir) {
  {
    // The probe closes at the end of this block, freeing the port for the proxy to bind.
    zorvi::testing::LoopbackListener probe;  // an ephemeral port that is free right now
    port_ = probe.port();
  }
  const std::string conf = dir.File("tinyproxy.conf");
  zorvi::testing::WriteFileBytes(conf, "Port " + std::to_string(port_) +
                                           "\nListen 127.0.0.1\nTimeout 10\nMaxClients 8\n"
                                           "BasicAuth user pass\nAllow 127.0.0.1\n"
                                           "LogLevel Info\n");
  log_ = dir.File("tinyproxy.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdout goes to the log first, then stderr is duplicated from it, so both streams land in the
  // same file.
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn takes non-const char*, so these arguments live in writable strings.
  std::string d = "-d", c = "-c";
  char* argv[] = {const_cast<char*>(kPath), d.data(), c.data(), const_cast<char*>(conf.c_str()),
                  nullptr};
  if (posix_spawn(&pid_, kPath, &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting for the process keeps it from lingering as a zombie after the test.
    waitpid(pid_, &status, 0);
  }
}

bool Tinyproxy::WaitReady(int timeout_ms) const {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      zorvi::testing::UniqueFd fd = zorvi::testing::ConnectLoopback(port_);
      if (fd.valid()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Tinyproxy::Log() const {
  return zorvi::testing::ReadFileBytes(log_);
}

std::string OwnLoopbackAddress() {
  const int pid = static_cast<int>(getpid());
  return "127." + std::to_string(100 + pid % 100) + "." + std::to_string(1 + (pid / 100) % 250) +
         ".9";
}

}  // namespace zorvi::engine::testing
