// Runs the service manager's command-line client, systemctl, and collects what it prints.
//
// The program is looked up on PATH (tests put a stand-in there), gets /dev/null as standard
// input, its standard output is collected for the caller and its standard error goes where
// this process's goes (so that the user sees systemd's own explanations). A run that takes
// longer than the limit is killed.
//
// Thread safety: any thread; each call owns its child process and reaps it.
// Failure: exit_code is the program's exit status, or -1 when it could not be started, was
// killed by a signal or ran out of time (ran is false when it could not be started at all).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zorvi::platform {

struct CommandResult {
  bool ran = false;
  int exit_code = -1;
  std::string output;  // standard output, at most kMaxCommandOutput bytes
};

inline constexpr size_t kMaxCommandOutput = size_t{64} * 1024;
inline constexpr int kSystemctlTimeoutMs = 60000;

// Runs program (looked up on PATH) with arguments (argv[0] is added).
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& arguments,
                         int timeout_ms);

// The seam through which service control reaches systemctl: tests replace it with a fake.
using SystemctlRunner = std::function<CommandResult(const std::vector<std::string>& arguments)>;

// Runs "systemctl" (with "--user" first for user scope) within kSystemctlTimeoutMs.
SystemctlRunner RealSystemctl(bool user_scope);

}  // namespace zorvi::platform
