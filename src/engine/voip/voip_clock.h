// Time and datagrams for the VoIP streams, where a millisecond matters: a microsecond steady
// clock, a precise wait until a due time, and datagrams received with the time the kernel took
// them in (so that a receiving thread held back for a moment still records when each packet
// really arrived).
//
// Thread safety: any thread; a socket belongs to one thread at a time.
// Failure: ReceiveStamped answers -1 when nothing more is queued or the socket failed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/net/socket.h"

namespace zorvi::engine {

// Steady-clock microseconds.
int64_t VoipNowUs();

// Asks the kernel for the calling thread's finest timer slack, so that sleeps end within a few
// microseconds of their deadline (the default slack lets them run 50 µs late).
void UseFineTimerSlack();

// The thread that paces the voice packets runs at the lowest real-time priority while it
// streams, when the process may ask for it (root, CAP_SYS_NICE or an RLIMIT_RTPRIO above 0): an
// ordinary thread that wakes for its next packet waits behind every runnable thread of a busy
// machine, often for milliseconds, and each such wait is a late packet. The sender sleeps
// between packets, so it takes no more of the processor than it did. False (and nothing
// changed) when the priority was refused. RestorePacingPriority goes back to normal
// scheduling. Both act on the calling thread.
bool RaisePacingPriority();
void RestorePacingPriority();

// Sleeps until the steady clock reaches due_us, in slices of at most 10 ms so that a terminate
// request is seen; false when it was seen (the due time may not have come).
bool SleepUntilUs(int64_t due_us, const std::atomic<int32_t>* terminate);

// Makes the socket non-blocking and asks for arrival stamps on what it receives.
void PrepareStreamSocket(EngineSocket* socket, int receive_buffer_bytes);

// Waits up to timeout_ms for a datagram; true when one is queued.
bool WaitForDatagram(const EngineSocket& socket, int timeout_ms);
// The next queued datagram (at most size bytes are kept) and its arrival time on the steady
// clock; -1 when none is queued.
int ReceiveStamped(EngineSocket* socket, void* buffer, size_t size, int64_t* arrival_us);
// Sends one datagram to the socket's peer; true when all of it went.
bool SendDatagram(EngineSocket* socket, const void* data, size_t length);

}  // namespace zorvi::engine
