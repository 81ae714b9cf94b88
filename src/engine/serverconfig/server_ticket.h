// The test server's ticket: may a test start now, after a delay, or not at all.
//
// GetServerTicket asks "plimsek/PlimsekServer/ticket/ra". A body holding "MAX" in any case
// refuses (-1); otherwise the decimal number after its first ',' is the start delay in ms, and
// a body without a comma means no delay (0). No answer, or an answer whose body was not read,
// is a refusal. WaitForServerTicket then waits out the delay in 100 ms sleeps (ending early when
// the terminate flag is set), publishing the delay and the wait's start in two cells that the
// test's progress getter reads from another thread (TicketWaitPercent).
//
// The ticket-held flag says that the page fetched a ticket itself; engines then skip this step.
//
// Ownership: the cells and the terminate flag are the caller's.
// Thread safety: the calls block the calling thread; the cells and the flag are atomics.
// Logs: "Tests delayed by %dms\n"; "Failed to get server ticket." through LogHttpResult.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

inline constexpr const char* kTicketPath = "plimsek/PlimsekServer/ticket/ra";
inline constexpr uint32_t kTicketSleepMs = 100;

// The delay a ticket body asks for: -1 for "MAX" (any case), the number after the first ','
// (0 when it is not a number), else 0.
int32_t ParseTicketBody(std::string_view body);

// Start delay in ms (≥ 0), or -1 when refused or not answered.
int32_t GetServerTicket(const ServerConfig& config);

// True when the test may go on (also when the wait ended by the terminate flag); false when the
// server refused or did not answer. Both cells are 0 again when it returns.
bool WaitForServerTicket(const ServerConfig& config, std::atomic<int32_t>* delay,
                         std::atomic<uint32_t>* wait_start, const std::atomic<int32_t>* terminate);

// Percent of a ticket wait that has passed (0..100), or -1 when no wait is in progress
// (delay 0).
int TicketWaitPercent(const std::atomic<int32_t>& delay, const std::atomic<uint32_t>& wait_start);

void SetTicketHeld();
bool IsTicketHeld();
// For tests.
void ResetTicketHeldForTesting();

}  // namespace zorvi::engine
