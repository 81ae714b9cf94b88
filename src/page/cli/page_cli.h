// zorvi-page as a function: parse the command line, run the test through the agent with its
// progress on the error stream, print the result table (or the JSON object) on the output
// stream and the reason for a failure on the error stream, and answer the exit code.
//
// Exit codes (run_outcome.h): 0 the test ran and its results came, 1 an internal error, 2 a bad
// command line, 3-9 the ways a run fails.
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code; nothing is
// thrown.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "page/cli/progress_display.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

struct CliRequest;

struct CliStreams {
  std::ostream& out;
  std::ostream& err;
  // The error stream is a terminal that can redraw a line (TerminalCanRedraw): the progress
  // is one line redrawn in place.
  bool err_is_terminal = false;
  // Where it is not: write the progress as plain lines (the program does), or show none.
  bool progress_lines = false;
};

int RunPageCli(int argc, const char* const* argv, CliStreams streams);

// The style of the progress display: none when not wanted (--no-progress), else what the
// error stream allows.
ProgressStyle ProgressStyleFor(bool wanted, const CliStreams& streams);

// Shared by the kinds' runs: "zorvi-page: request ..." for --verbose, and the end of a run on
// the error stream (its warnings, then what went wrong when it did).
void PrintRequest(const CliRequest& request, CliStreams streams);
void PrintEnd(CliStreams streams, RunStatus status, const std::string& message,
              const std::optional<int>& error_code, const std::vector<std::string>& warnings);

}  // namespace zorvi::pagecli
