// The socket stream on WinSock: the socket is switched to non-blocking mode when the stream
// takes it (it owns it from then on), so that a read or write never waits past its time limit;
// WSAPoll does the waiting. A shutdown from another thread does not wake a WSAPoll on the same
// socket (it does on Linux), so the stream's own waits come round every kCloseCheckMs to see
// whether Close was called.
#include <winsock2.h>

#include <atomic>
#include <chrono>

#include "platform/stream.h"

namespace zorvi::platform {
namespace {

SOCKET AsSocket(int fd) {
  return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

constexpr int kCloseCheckMs = 50;

bool WouldBlock() {
  const int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

// PollFd in slices, ending early once the stream was closed: 1 ready, 0 time-out, -1 error or
// closed.
int WaitUnlessClosed(int fd, short events, int timeout_ms, const std::atomic<bool>& closed) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (closed.load()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    const int slice = left <= 0 ? 0 : static_cast<int>(left < kCloseCheckMs ? left : kCloseCheckMs);
    const int ready = PollFd(fd, events, slice);
    if (ready != 0 || left <= kCloseCheckMs) return closed.load() ? -1 : ready;
  }
}

}  // namespace

int PollFd(int fd, short events, int timeout_ms) {
  if (fd < 0) return -1;
  WSAPOLLFD p{};
  p.fd = AsSocket(fd);
  p.events = events;
  const int rc = WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (rc > 0) return (p.revents & POLLNVAL) != 0 ? -1 : 1;
  return rc == 0 ? 0 : -1;
}

FdStream::FdStream(int fd) : fd_(fd) {
  u_long non_blocking = 1;
  if (fd_.get() >= 0) ioctlsocket(AsSocket(fd_.get()), FIONBIO, &non_blocking);
}

FdStream::~FdStream() {
  Close();
}

int FdStream::Read(void* buffer, size_t size, int timeout_ms) {
  if (fd_.get() < 0 || closed_.load()) return -1;
  const int ready = WaitUnlessClosed(fd_.get(), POLLIN, timeout_ms, closed_);
  if (ready <= 0) return ready;
  const int length = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  const int n = recv(AsSocket(fd_.get()), static_cast<char*>(buffer), length, 0);
  if (n > 0) return n;
  if (n == 0) return size == 0 && !closed_.load() ? 0 : -1;
  return WouldBlock() ? 0 : -1;
}

int FdStream::Write(const void* data, size_t size, int timeout_ms) {
  if (fd_.get() < 0 || closed_.load()) return -1;
  const auto* bytes = static_cast<const char*>(data);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  size_t sent = 0;
  while (sent < size) {
    const size_t rest = size - sent;
    const int length = rest > 0x40000000 ? 0x40000000 : static_cast<int>(rest);
    const int n = send(AsSocket(fd_.get()), bytes + sent, length, 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && !WouldBlock()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (WaitUnlessClosed(fd_.get(), POLLOUT, static_cast<int>(left.count()), closed_) < 0) {
      return -1;
    }
  }
  return static_cast<int>(sent);
}

void FdStream::Close() {
  if (fd_.get() >= 0 && !closed_.exchange(true)) shutdown(AsSocket(fd_.get()), SD_BOTH);
}

}  // namespace zorvi::platform
