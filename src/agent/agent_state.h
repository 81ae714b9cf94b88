// The agent's own version, and the two codes a page's state query (type 08) reports: the
// current test code ("01" VoIP … "17" DHCP, "00" none) and the current step code ("00" …
// "13"). The codes are the agent's, not a page's: the agent runs one test at a time, and any
// page may ask which test runs and how far the agent has got, so whichever thread acts last
// sets them. What a page settled in its version exchange belongs to its connection
// (connection_records.h).
//
// Thread safety: any thread; each value is read and written whole under one lock.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::agent {

inline constexpr int kVersionMajor = 5;
inline constexpr int kVersionMinor = 46;
inline constexpr int kVersionNumber = 546;
inline constexpr const char* kVersionText = "5.46";

std::string CurrentTestCode();
std::string CurrentStepCode();
void SetCurrentTestCode(std::string_view code);
void SetCurrentStepCode(std::string_view code);
// Both at once, so a concurrent state query never sees half of a change.
void SetCurrentCodes(std::string_view test_code, std::string_view step_code);
// Test code followed by step code: the body of the state reply.
std::string CurrentCodes();

// Back to the start values; for tests.
void ResetAgentStateForTesting();

}  // namespace zorvi::agent
