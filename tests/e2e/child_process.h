// A program run by a test: started with its own environment additions, its standard output and
// error captured to files, stopped with a signal, and always reaped.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zorvi::e2e {

class ChildProcess {
 public:
  // Starts program with args (argv[0] is program); env entries are added to the environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& output_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the exit within timeout_ms; the exit code, or -1 on time-out (it is then killed).
  int Wait(int timeout_ms);
  // Sends a signal and waits; the exit code, or -1.
  int Stop(int signal, int timeout_ms = 10000);
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace zorvi::e2e
