// The socket stream and its readiness wait, written on the socket interface alone (the same
// code on every system).
#include <chrono>

#include "platform/socket_api.h"
#include "platform/stream.h"

namespace zorvi::platform {

// Waits on one socket and answers 1 when it is ready, 0 on time-out and -1 on error or an invalid
// descriptor. A negative timeout_ms is passed to PollSockets unchanged. The deadline is kept so
// that a wait cut short by a signal resumes with only the time that is left, not the full timeout
// again.
int PollFd(SocketHandle fd, short events, int timeout_ms) {
  if (!IsValidSocket(fd)) return -1;
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  PollEntry p{fd, events, 0};
  int wait = timeout_ms;
  for (;;) {
    int rc = PollSockets(&p, 1, wait);
    // A descriptor the poll reports as invalid counts as an error even though poll counted it as
    // an event.
    if (rc > 0) return (p.revents & kPollNval) != 0 ? -1 : 1;
    if (rc == 0) return 0;
    if (LastSocketError() != SocketError::kInterrupted) return -1;
    if (timeout_ms >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      // A deadline that has already passed polls once more with 0, so readiness that is already
      // there is still seen.
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

FdStream::FdStream(SocketHandle socket) : fd_(socket) {}

FdStream::~FdStream() {
  Close();
}

// Waits for input through PollFd, then takes what is there without blocking. It returns the byte
// count, 0 on time-out or when nothing could be taken after all, and -1 on error, end of stream,
// or a stream that is closed.
int FdStream::Read(void* buffer, size_t size, int timeout_ms) {
  if (!fd_.valid() || closed_.load()) return -1;
  int ready = PollFd(fd_.get(), kPollIn, timeout_ms);
  if (ready <= 0) return ready;
  for (;;) {
    IoResult n = ReceiveBytes(fd_.get(), buffer, size, kNoWait);
    if (n > 0) return static_cast<int>(n);
    // A zero-byte receive is read as the peer's end, unless the caller asked for zero bytes on an
    // open stream.
    if (n == 0) return size == 0 && !closed_.load() ? 0 : -1;
    const SocketError error = LastSocketError();
    if (error == SocketError::kInterrupted) continue;
    if (error == SocketError::kWouldBlock) return 0;
    return -1;
  }
}

// Sends until every byte is out or the deadline passes, and returns how many bytes went, so a
// stalled peer gives a short count. With a negative timeout_ms the deadline is now, so the loop
// stops at the first send that cannot go on at once.
int FdStream::Write(const void* data, size_t size, int timeout_ms) {
  if (!fd_.valid() || closed_.load()) return -1;
  const auto* bytes = static_cast<const char*>(data);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  size_t sent = 0;
  while (sent < size) {
    IoResult n = SendBytes(fd_.get(), bytes + sent, size - sent, kNoWait);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      const SocketError error = LastSocketError();
      if (error != SocketError::kWouldBlock && error != SocketError::kInterrupted) return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A poll time-out (0) just loops back to try the send again and recheck the deadline.
    if (PollFd(fd_.get(), kPollOut, static_cast<int>(left.count())) < 0) return -1;
  }
  return static_cast<int>(sent);
}

void FdStream::Close() {
  // The exchange makes the shutdown happen once, however many threads call Close. Shutting the
  // socket down wakes a Read blocked in another thread, which then fails.
  if (fd_.valid() && !closed_.exchange(true)) ShutdownSocket(fd_.get());
}

}  // namespace zorvi::platform
