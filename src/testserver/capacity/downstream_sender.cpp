/*
 * Sends one downstream stream on a thread of its own: Start copies the arguments into a thread
 * that runs Run, and Stop raises stop_ and joins it. Run paces the packets, calls finished with
 * the tally and only then sets done_, so done() turning true means the callback has returned.
 */
#include "testserver/capacity/downstream_sender.h"

#include <sched.h>

#include <chrono>
#include <string>

namespace zorvi::testserver {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetryLimit = std::chrono::milliseconds(100);

}  // namespace

void DownstreamSender::Start(const UdpEndpoint* endpoint, const sockaddr_in& to, uint64_t session,
                             const BeginStream& begin, Finished finished) {
  thread_ = std::thread([this, endpoint, to, session, begin, finished = std::move(finished)] {
    Run(endpoint, to, session, begin, finished);
  });
}

void DownstreamSender::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void DownstreamSender::Run(const UdpEndpoint* endpoint, sockaddr_in to, uint64_t session,
                           BeginStream begin, const Finished& finished) {
  DownstreamOutcome outcome;
  std::string datagram = WriteDownstreamData(session, begin.packet_size);
  const Clock::time_point start = Clock::now();
  const uint64_t rate = begin.packets_per_second;
  // A rate of 0 sends nothing; the loop also ends at the packet count or as soon as Stop raises
  // stop_.
  for (uint32_t k = 0; rate != 0 && k < begin.total_packets && !stop_.load(); ++k) {
    // Integer microseconds: at 3000 packets per second, packet 7 is due 7 × 1000000 / 3000 = 2333
    // µs after start.
    const Clock::time_point due =
        start + std::chrono::microseconds(static_cast<int64_t>(k * 1000000ull / rate));
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    SetDownstreamSequence(&datagram, k);
    bool sent = endpoint->SendTo(datagram, to);
    // The retry window starts after the first try, so one packet can hold the stream for up to
    // about 100 ms; the packets that fell due meanwhile then go out without sleeping.
    const Clock::time_point retry_end = Clock::now() + kRetryLimit;
    while (!sent && !stop_.load() && Clock::now() < retry_end) {
      sched_yield();
      sent = endpoint->SendTo(datagram, to);
    }
    if (sent) {
      ++outcome.sent;
      outcome.bytes += datagram.size();
    } else {
      ++outcome.failed;
    }
  }
  outcome.stopped = stop_.load();
  outcome.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (finished) finished(outcome);
  done_ = true;
}

}  // namespace zorvi::testserver
