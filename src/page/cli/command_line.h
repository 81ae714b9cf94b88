// The zorvi-page command line: "speed", "efficiency" and "route" (route_command.h) with the page's
// test parameters as options, where to find the agent, and how to show the outcome.
//
// Thread safety: call from one thread. Failure: ParseCommandLine never exits the process and
// never throws; it answers run = false with the exit code and the text to print (help, or the
// error with a hint), so that the caller prints it and tests can check it.
#pragma once

#include <optional>
#include <string>

#include "page/cli/page_session.h"
#include "page/cli/request_params.h"
#include "page/cli/route_command.h"

namespace zorvi::pagecli {

struct CliRequest {
  bool run = false;      // run the test below
  int exit_code = 0;     // otherwise: end with this code ...
  std::string out_text;  // ... after printing this on standard output
  std::string err_text;  // ... and this on standard error

  TestOptions test;
  SessionOptions session;         // its timeout_ms is only used when timeout_ms below is set
  std::optional<int> timeout_ms;  // --timeout; empty: derived from the test's parameters
  bool json = false;
  bool progress = true;  // --no-progress clears it (the terminal check is the caller's)
  bool verbose = false;

  std::optional<RouteCommand> route;  // "route": run this instead of the test above
};

CliRequest ParseCommandLine(int argc, const char* const* argv);

}  // namespace zorvi::pagecli
