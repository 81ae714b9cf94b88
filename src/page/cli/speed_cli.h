// "zorvi-page speed" and "zorvi-page efficiency": the tests' own options (speed_cli.cpp), and
// the run of the speed family -- speed, efficiency and capacity -- with its progress line,
// result table or JSON object.
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code
// (run_outcome.h); nothing is thrown but allocation failures.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "page/cli/command_line.h"
#include "page/cli/page_cli.h"
#include "page/cli/request_params.h"

namespace zorvi::pagecli {

struct SpeedCliValues {
  int duration = 0;
  std::string sessions;
  std::string transport;
  std::string direction;
  int rtt_before = 0;
  int rtt_after = 0;
  std::string buffers;
  std::string final_report;
};

// kind: kSpeed or kEfficiency; their options differ a little (--direction, --final-report).
void AddSpeedOptions(CLI::App* sub, SpeedCliValues* values, TestKind kind, const char* group);
// The options given, into the test's choices.
void FinishSpeedOptions(const SpeedCliValues& values, TestKind kind, const CLI::App& sub,
                        TestOptions* test);

// Runs a speed, efficiency or capacity request and prints its outcome; the exit code.
int RunSpeedCommand(const CliRequest& request, CliStreams streams);

}  // namespace zorvi::pagecli
