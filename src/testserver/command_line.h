// The plimsek-server command line: every ServerSettings value as an option, with --help.
//
// Thread safety: call from one thread (start-up). Failure: ParseCommandLine never exits the
// process; it answers run = false with the exit code and the text to show (help, or an error
// with a hint), so that main prints it and tests can check it.
#pragma once

#include <string>

#include "testserver/common/server_settings.h"

namespace zorvi::testserver {

struct CommandLine {
  bool run = false;      // start the server with `settings`
  int exit_code = 0;     // otherwise: end with this code ...
  std::string out_text;  // ... after printing this on standard output
  std::string err_text;  // ... and this on standard error
  ServerSettings settings;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace zorvi::testserver
