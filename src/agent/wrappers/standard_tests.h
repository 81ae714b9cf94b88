// The table of test types the agent offers: every wrapper joins it here.
#pragma once

#include "agent/wrapper_registry.h"

namespace zorvi::agent::wrappers {

// Registers every wrapper built into this agent, in the order pages' "testtype" values are
// looked up.
void RegisterStandardTests(TestRegistry* registry);

}  // namespace zorvi::agent::wrappers
