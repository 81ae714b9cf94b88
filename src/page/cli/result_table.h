// The result table for people: one column per direction, rates in Mbit/s, "error" where the
// agent could not measure a value, "-" where it sent none. Rows that only some tests fill
// (sessions, forced idle, concurrency, the efficiency ratio, MTU) appear when a direction has
// them. The report id and what came with it follow the table.
//
// Thread safety: pure function.
#pragma once

#include <string>

#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

// Newline-terminated lines; empty when there is neither a result nor a report id.
std::string FormatResultTable(const RunOutcome& outcome);

}  // namespace zorvi::pagecli
