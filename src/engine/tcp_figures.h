// Figures derived from a connection's route speed (what one TCP window can carry per round
// trip) and its line speed (what the line carries): how many concurrent streams the line
// needs and how much of the time a single stream leaves it idle.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace zorvi::engine {

// Tenths: (route/2 + line×10)/route when 0 < route < line, else 10; saturates at INT32_MAX.
int32_t TcpConcurrency(int32_t route_kbps, int32_t line_kbps);
// Tenths of a percent: ((line − route)×1000 + line/2)/line when 0 < route < line, else 0.
int32_t TcpForcedIdle(int32_t route_kbps, int32_t line_kbps);

}  // namespace zorvi::engine
