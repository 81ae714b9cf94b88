// The options of "zorvi-page capacity": the capacity test's page parameters and its direction.
//
// Each option is checked against the range the agent accepts, so that a value the agent would
// only refuse with its "invalid parameters" error is refused here with words.
//
// Thread safety: call from one thread.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "page/cli/request_params.h"

namespace zorvi::pagecli {

struct CapacityCliValues {
  int packet_size = 0;
  int initial_down = 0;
  int initial_up = 0;
  int max_down = 0;
  int max_up = 0;
  int confirmations = 0;
  int loss_wait = 0;
  int significant_loss = 0;
  int no_loss = 0;
  std::string direction;
};

void AddCapacityOptions(CLI::App* sub, CapacityCliValues* values, const char* group);
// The options given, into the test's choices.
void FinishCapacityOptions(const CapacityCliValues& values, const CLI::App& sub, TestOptions* test);

}  // namespace zorvi::pagecli
