/*
 * Asks the test server for a start ticket over HTTP and turns the answer into a delay or a
 * refusal. WaitForServerTicket then sleeps out that delay while it publishes the delay and its
 * start time, which TicketWaitPercent reads from another thread. A separate process-wide flag
 * records that a ticket is already held.
 */
#include "engine/serverconfig/server_ticket.h"

#include <algorithm>
#include <string>

#include "base/decimal.h"
#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/net/http_text.h"
#include "engine/scale_divide.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// Process-wide. Only SetTicketHeld sets it, and only ResetTicketHeldForTesting clears it.
std::atomic<bool> g_ticket_held{false};

}  // namespace

int32_t ParseTicketBody(std::string_view body) {
  // "MAX" anywhere, in any case, wins over a number: "Server at Max,100" gives -1.
  if (FindNoCase(body, "MAX") != std::string_view::npos) return -1;
  size_t comma = body.find(',');
  if (comma == std::string_view::npos) return 0;
  // Only the number after the first comma counts: "1,2,3" gives 2 and "0, 250" gives 250. Text
  // that does not parse, such as "0,abc" or an overflowing "0,99999999999", gives 0.
  return ParseDecimal<int32_t>(body.substr(comma + 1)).value_or(0);
}

int32_t GetServerTicket(const ServerConfig& config) {
  // Stays -1 when the callback never runs, so an answer whose body was not read counts as a
  // refusal.
  int32_t delay = -1;
  int status = HttpGetPort(
      config.host.c_str(), config.port, kTicketPath,
      [&delay](const char* data, int length, void*, HttpResponse*) {
        delay = ParseTicketBody(std::string_view(data, length));
        return 0;
      },
      nullptr);
  if (status != 200) {
    LogHttpResult("Failed to get server ticket.", status);
    return delay;
  }
  if (delay > 0) LogPrintf("Tests delayed by %dms\n", delay);
  return delay;
}

bool WaitForServerTicket(const ServerConfig& config, std::atomic<int32_t>* delay,
                         std::atomic<uint32_t>* wait_start, const std::atomic<int32_t>* terminate) {
  // Set before the request, while the delay cell still reads 0, so a reader sees no wait in
  // progress until the delay is known.
  wait_start->store(platform::TimeGetTime());
  const int32_t wait = GetServerTicket(config);
  if (wait < 0) {
    delay->store(0);
    wait_start->store(0);
    return false;
  }
  if (wait > 0) {
    // The start is published before the delay, so a reader that sees the delay sees its start.
    const uint32_t start = platform::TimeGetTime();
    wait_start->store(start);
    delay->store(wait);
    // The unsigned subtraction stays correct across the 32-bit wrap of the millisecond clock. A
    // 1500 ms delay takes 15 sleeps of 100 ms, and the terminate flag is checked before each
    // sleep.
    while (platform::TimeGetTime() - start < static_cast<uint32_t>(wait) &&
           (terminate == nullptr || terminate->load() == 0)) {
      platform::SleepMs(kTicketSleepMs);
    }
  }
  delay->store(0);
  wait_start->store(0);
  return true;
}

int TicketWaitPercent(const std::atomic<int32_t>& delay, const std::atomic<uint32_t>& wait_start) {
  const int32_t total = delay.load();
  if (total == 0) return -1;
  // Unsigned, so the result is correct even when the wait crosses the clock's wrap. For example,
  // 100 ms into a 1500 ms wait gives 7, and the value is capped at 100.
  const uint32_t passed = platform::TimeGetTime() - wait_start.load();
  return std::min(100, static_cast<int>(ScaleDivide(passed, 100, static_cast<uint32_t>(total))));
}

void SetTicketHeld() {
  g_ticket_held.store(true);
}
bool IsTicketHeld() {
  return g_ticket_held.load();
}
void ResetTicketHeldForTesting() {
  g_ticket_held.store(false);
}

}  // namespace zorvi::engine
