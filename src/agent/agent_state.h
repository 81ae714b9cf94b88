// Process-wide agent state that pages can query: the current test code ("01" VoIP … "17"
// DHCP, "00" none), the current step code ("00" … "13") and the current version number
// (546 once a page ran the version check, 0 before).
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

int CurrentVersionNumber();
void SetCurrentVersionNumber(int number);

// Back to the start values; for tests.
void ResetAgentStateForTesting();

}  // namespace zorvi::agent
