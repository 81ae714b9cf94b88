// The built plimsek-server program run by a test: standard output and error on pipes, the
// announced ports read from its start lines, signals, and the exit code; killed and reaped if
// the test leaves it running.
//
// Thread safety: one thread per object. Failure: started() is false when the program could not
// be run; the waits answer empty / -1 on time-out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::testserver::testing {

class ServerProcess {
 public:
  // Runs program with args (argv[0] is added).
  ServerProcess(const std::string& program, std::vector<std::string> args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads standard output until a whole line beginning with prefix came; the rest of that
  // line, or nullopt-like empty text when none came in time.
  std::string WaitForLine(std::string_view prefix, int timeout_ms = 10000);
  // The port of "plimsek-server listening on 127.0.0.1:<port>"; empty when it did not come.
  std::string WaitForListeningPort(int timeout_ms = 10000);
  // The port of the "plimsek-server admin on <host>:<port>" line; 0 when it did not come.
  uint16_t WaitForAdminPort(int timeout_ms = 10000);
  // Reads standard error until it holds text; false when it did not come in time.
  bool WaitForError(std::string_view text, int timeout_ms = 10000);

  // Waits for the exit and collects everything both pipes still hold. -1 on time-out or death
  // by a signal.
  int WaitForExit(int timeout_ms = 10000);
  void Signal(int number);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace zorvi::testserver::testing
