// The engine's run-time clocks.
//
// The run time counts from the engine's first clock query (FormatUptime or GetRunTimeSeconds,
// whichever comes first); GetElapsedMs counts from its own first call. Both read the Clock seam.
// Thread safety: any thread; the first query is set exactly once.
#pragma once

#include <cstdint>
#include <string>

namespace zorvi::engine {

// Seconds since the engine's first clock query.
uint32_t GetRunTimeSeconds();
// "%u days, %u hours, %u mins" of GetRunTimeSeconds().
std::string FormatUptime();
// The same text for a given number of seconds.
std::string FormatUptimeSeconds(uint32_t seconds);
// Milliseconds since the first call of this function.
int32_t GetElapsedMs();

// Forgets both starting points, so that the next queries start the clocks afresh. For tests.
void ResetRunTimeForTesting();

}  // namespace zorvi::engine
