// Programs run by the peer tests: found on the search path (plus the system directories a root
// shell has), started with argv as given (no shell), optionally inside a network namespace,
// and always reaped. Every wait is bounded by a time limit.
//
// Thread safety: an object is used by one thread; the free functions may be called from any.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zorvi::peers {

// The absolute path of a program from PATH, /usr/sbin, /sbin, /usr/bin or /bin; empty if none.
std::string FindProgram(const std::string& name);

// argv prefixed with "ip netns exec <ns>" when ns is not empty.
std::vector<std::string> InNamespace(const std::string& ns, std::vector<std::string> argv);

struct CommandResult {
  int exit_code = -1;  // -1 when it did not exit by itself (time limit, signal, not started)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up with FindProgram when it has no '/') and waits up to timeout_ms; on
// time-out the program is killed. env entries are added to (or, when empty, removed from) the
// inherited environment.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeout_ms,
                         const std::map<std::string, std::string>& env = {});

// A program that keeps running while the test measures: output goes to files, Stop() signals it
// and waits, the destructor kills and reaps it.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // False (with the reason) when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& out_path,
             const std::string& err_path, const std::map<std::string, std::string>& env,
             std::string* error);
  bool running();
  // Sends signal, waits up to timeout_ms, then kills; the exit code or -1.
  int Stop(int signal, int timeout_ms);
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = 0;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace zorvi::peers
