// The zorvi-page command line: one command per kind of test ("speed", "efficiency",
// "capacity", "voip", "firewall", "route", "dhcp"), each with the kind's page parameters as
// options and the same block of options every kind shares: the test server, the report's ids,
// raw parameters, where to find the agent, the time limits, and how to show the outcome.
//
// Thread safety: call from one thread. Failure: ParseCommandLine never exits the process and
// never throws; it answers run = false with the exit code and the text to print (help, the
// version, or the error with a hint), so that the caller prints it and tests can check it.
#pragma once

#include <optional>
#include <string>

#include "page/cli/page_session.h"
#include "page/cli/request_params.h"

namespace zorvi::pagecli {

struct CliRequest {
  bool run = false;      // run the test below
  int exit_code = 0;     // otherwise: end with this code ...
  std::string out_text;  // ... after printing this on standard output
  std::string err_text;  // ... and this on standard error

  TestOptions test;  // test.kind is the command
  ParamList params;  // the request's parameters, BuildTestParams(test)
  // timeout_ms: --timeout, or the kind's default for these parameters (DefaultTimeoutMs).
  SessionOptions session;
  std::optional<int> timeout_ms;  // --timeout as given
  bool json = false;
  bool progress = true;  // --no-progress clears it (what the terminal allows is the caller's)
  bool verbose = false;
};

CliRequest ParseCommandLine(int argc, const char* const* argv);

// What --version prints, without the line end: "zorvi-page 5.46".
std::string VersionText();

}  // namespace zorvi::pagecli
