// The plimsek-server command line: every ServerSettings value as an option, with --help and
// --version.
//
// All options are declared in one place (command_line.cpp's AddOptions) and checked together
// after the parse (FinishSettings), so that another source of the same options, such as a
// configuration file, only needs to be read into the same parser.
//
// Thread safety: call from one thread (start-up). Failure: ParseCommandLine never exits the
// process; it answers run = false with the exit code and the text to show (help, the version,
// or an error with a hint), so that main prints it and tests can check it.
#pragma once

#include <string>

#include "testserver/common/server_settings.h"

namespace zorvi::testserver {

// Exit codes of the program, stable for scripts.
inline constexpr int kExitOk = 0;         // a stop by signal, --help, --version
inline constexpr int kExitCannotRun = 1;  // the server could not start
inline constexpr int kExitUsage = 2;      // a bad command line

struct CommandLine {
  bool run = false;      // start the server with `settings`
  int exit_code = 0;     // otherwise: end with this code ...
  std::string out_text;  // ... after printing this on standard output
  std::string err_text;  // ... and this on standard error
  ServerSettings settings;
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace zorvi::testserver
