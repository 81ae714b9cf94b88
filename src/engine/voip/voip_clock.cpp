/*
 * Supplies the VoIP streams' timing: a microsecond steady clock and a sleep to a due time cut into
 * slices, checking a terminate flag between them. Priority and timer-slack requests pass straight
 * to the platform layer. Datagrams are received with the kernel's arrival age moved onto the
 * steady clock, so arrival times compare directly with VoipNowUs values.
 */
#include "engine/voip/voip_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/socket_api.h"
#include "platform/thread_timing.h"

namespace zorvi::engine {
namespace {

// 10 ms, the longest SleepUntilUs sleeps between terminate checks.
constexpr int64_t kSliceUs = 10000;

}  // namespace

int64_t VoipNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void UseFineTimerSlack() {
  platform::UseFineTimerSlack();
}

bool RaisePacingPriority() {
  return platform::RaiseThreadPriority();
}

void RestorePacingPriority() {
  platform::RestoreThreadPriority();
}

bool SleepUntilUs(int64_t due_us, const std::atomic<int32_t>* terminate) {
  for (;;) {
    // Checked before the clock on each pass, so a set flag returns false even when the due time
    // has already passed.
    if (terminate != nullptr && terminate->load(std::memory_order_acquire) != 0) return false;
    const int64_t now = VoipNowUs();
    if (now >= due_us) return true;
    // A due time 25 ms ahead sleeps 10, 10, then 5 ms, and the clock is read again after each
    // slice.
    const int64_t wait = std::min(due_us - now, kSliceUs);
    std::this_thread::sleep_for(std::chrono::microseconds(wait));
  }
}

void PrepareStreamSocket(EngineSocket* socket, int receive_buffer_bytes) {
  SocketSetBlocking(socket, 1);
  platform::EnableArrivalStamps(socket->socket);
  // A size of 0 or less leaves the receive buffer as it is.
  if (receive_buffer_bytes > 0) {
    platform::SetSocketBufferSize(socket->socket, platform::SocketBuffer::kReceive,
                                  receive_buffer_bytes);
  }
}

bool WaitForDatagram(const EngineSocket& socket, int timeout_ms) {
  platform::PollEntry p{socket.socket, platform::kPollIn, 0};
  // Only readable input counts: a timeout or a poll error gives false.
  return platform::PollSockets(&p, 1, timeout_ms) > 0 && (p.revents & platform::kPollIn) != 0;
}

int ReceiveStamped(EngineSocket* socket, void* buffer, size_t size, int64_t* arrival_us) {
  int64_t age = -1;
  const platform::IoResult n = platform::ReceiveStamped(socket->socket, buffer, size, &age);
  // On failure arrival_us is left as it was.
  if (n < 0) return -1;
  // A stamp 300 µs old read at 5,000,000 µs gives an arrival time of 4,999,700.
  const int64_t steady = VoipNowUs();
  *arrival_us = steady;
  // The stamp's age carries over to the steady clock. No stamp, or an age that makes no sense
  // (a step of the real-time clock), leaves the time of reading.
  if (age >= 0 && age < 10000000) *arrival_us = steady - age;
  return static_cast<int>(n);
}

bool SendDatagram(EngineSocket* socket, const void* data, size_t length) {
  const platform::IoResult sent = platform::SendTo(socket->socket, data, length, 0, socket->peer);
  // A partial send counts as a failure.
  return sent == static_cast<platform::IoResult>(length);
}

}  // namespace zorvi::engine
