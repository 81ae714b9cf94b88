// Readiness waits, receive and send with time-outs.
#include <atomic>

#include "engine/net/socket.h"
#include "engine/random_fill.h"
#include "platform/clock.h"
#include "platform/socket_api.h"

namespace zorvi::engine {
namespace {

std::atomic<uint32_t> g_filler_offset{0};

// Rounds microseconds up, so that a short but non-zero wait does not become a mere check.
int ToPollMs(int seconds, int microseconds) {
  if (seconds < 0) seconds = 0;
  if (microseconds < 0) microseconds = 0;
  long long ms = static_cast<long long>(seconds) * 1000 + (microseconds + 999) / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

int WaitFor(platform::SocketHandle fd, short events, int seconds, int microseconds) {
  if (!platform::IsValidSocket(fd)) return -1;
  platform::PollEntry p{fd, events, 0};
  const int total = ToPollMs(seconds, microseconds);
  const uint32_t start = platform::SystemClock().NowMs();
  int wait = total;
  for (;;) {
    int rc = platform::PollSockets(&p, 1, wait);
    if (rc > 0) return (p.revents & platform::kPollNval) != 0 ? -1 : 1;
    if (rc == 0) return 0;
    if (platform::LastSocketError() != platform::SocketError::kInterrupted) return -1;
    int spent = static_cast<int>(platform::SystemClock().NowMs() - start);
    wait = spent >= total ? 0 : total - spent;
  }
}

}  // namespace

int SocketWaitReadable(platform::SocketHandle fd, int seconds, int microseconds) {
  return WaitFor(fd, platform::kPollIn, seconds, microseconds);
}

int SocketWaitWritable(platform::SocketHandle fd, int seconds, int microseconds) {
  return WaitFor(fd, platform::kPollOut, seconds, microseconds);
}

namespace {

// Nothing moved this time: no data or no room yet, or a signal came first.
bool NothingMoved() {
  const platform::SocketError error = platform::LastSocketError();
  return error == platform::SocketError::kWouldBlock ||
         error == platform::SocketError::kInterrupted;
}

}  // namespace

int SocketReceive(EngineSocket* socket, int seconds, int microseconds, void* buffer, int size) {
  int ready = SocketWaitReadable(socket->socket, seconds, microseconds);
  if (ready == 0) return 0;
  if (ready < 0) {
    socket->failed.store(1);
    return -1;
  }
  if (size <= 0) return 0;
  const platform::IoResult n =
      platform::ReceiveBytes(socket->socket, buffer, static_cast<size_t>(size), platform::kNoWait);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && NothingMoved()) return 0;
  // 0 bytes from a ready stream is the peer's end; anything negative is an error.
  socket->failed.store(1);
  return -1;
}

int SocketSendAll(EngineSocket* socket, int seconds, int microseconds, const void* data,
                  int length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const uint32_t limit_ms = static_cast<uint32_t>(seconds < 0 ? 0 : seconds) * 1000u +
                            static_cast<uint32_t>(microseconds < 0 ? 0 : microseconds) / 1000u;
  const uint32_t start = platform::TimeGetTime();
  int sent = 0;
  while (sent < length && socket->failed.load() == 0) {
    // Send first and wait (up to 100 ms at a time) only when the socket has no room: a socket
    // with room then costs one system call per slice rather than a wait, a send and a yield.
    // kNoWait keeps a blocking socket from waiting past the time limit in send itself.
    const platform::IoResult n = platform::SendBytes(
        socket->socket, bytes + sent, static_cast<size_t>(length - sent), platform::kNoWait);
    if (n > 0) {
      sent += static_cast<int>(n);
      if (sent == length) break;
    } else if (n < 0 && NothingMoved()) {
      if (SocketWaitWritable(socket->socket, 0, 100000) < 0) socket->failed.store(1);
    } else {
      socket->failed.store(1);
    }
    if (platform::TimeGetTime() - start >= limit_ms) break;
  }
  return sent;
}

int SocketSendText(EngineSocket* socket, const void* data, int length) {
  return SocketSendAll(socket, 10, 0, data, length);
}

int SocketSendFiller(EngineSocket* socket, int length) {
  if (length <= 0) return 0;
  if (length > kFillerBufferSize) length = kFillerBufferSize;
  const uint8_t* filler = RandomFillBuffer(kFillerBufferSize);
  // Threads of several sessions share the offset; each claims its own slice, which always lies
  // inside the buffer.
  uint32_t offset = g_filler_offset.load();
  uint32_t start = 0;
  do {
    start = offset + static_cast<uint32_t>(length) >= kFillerBufferSize ? 0 : offset;
  } while (!g_filler_offset.compare_exchange_weak(offset, start + static_cast<uint32_t>(length)));
  return SocketSendAll(socket, 0, 100000, filler + start, length);
}

int SocketSendBuffer(EngineSocket* socket, SendBuffer buffer) {
  return SocketSendAll(socket, 10, 0, buffer.data(), static_cast<int>(buffer.size()));
}

}  // namespace zorvi::engine
