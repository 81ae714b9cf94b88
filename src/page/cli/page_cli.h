// zorvi-page as a function: parse the command line, run the test through the agent with a
// progress bar on the error stream, print the result table (or the JSON object) on the output
// stream and the reason for a failure on the error stream, and answer the exit code.
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code (see
// run_outcome.h); nothing is thrown.
#pragma once

#include <ostream>

namespace zorvi::pagecli {

struct CliStreams {
  std::ostream& out;
  std::ostream& err;
  // The progress bar is drawn only on a terminal.
  bool err_is_terminal = false;
};

int RunPageCli(int argc, const char* const* argv, CliStreams streams);

}  // namespace zorvi::pagecli
