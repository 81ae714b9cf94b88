/*
 * Wraps one loopback TCP socket: Send writes every byte, and each read path goes through ReadSome,
 * which appends to received_ and sets closed_ once recv reports end or failure. The Read* waits
 * share one deadline across their ReadSome calls through MsLeft, so a slow trickle still stops at
 * timeout_ms.
 */
#include "testing/testserver/raw_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace zorvi::testserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero so a passed deadline makes poll return at once instead of blocking
  // indefinitely on a negative timeout.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

RawClient::RawClient(uint16_t port) : fd_(zorvi::testing::ConnectLoopback(port)) {
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE that ends
    // the test.
    ssize_t n = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::ReadSome(int timeout_ms) {
  if (closed_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[256 * 1024];
  ssize_t n = recv(fd_.get(), chunk, sizeof(chunk), 0);
  if (n > 0) {
    received_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // An interrupted recv counts as progress so the caller polls again; zero or any other error
  // marks the connection closed.
  if (n < 0 && errno == EINTR) return true;
  closed_ = true;
  return false;
}

bool RawClient::ReadAtLeast(size_t n, int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (received_.size() < n) {
    if (!ReadSome(MsLeft(deadline))) return false;
  }
  return true;
}

bool RawClient::ReadUntil(std::string_view needle, size_t from, size_t* at, int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t search = from;
  for (;;) {
    size_t found = received_.size() >= search ? received_.find(needle, search) : std::string::npos;
    if (found != std::string::npos) {
      *at = found;
      return true;
    }
    // Only the end of what was searched can still begin the needle.
    if (received_.size() + 1 >= from + needle.size()) {
      // The next search starts at the last needle.size()-1 bytes: with needle "\r\n\r\n" and 10
      // bytes received, it starts at 7.
      search = received_.size() + 1 - needle.size();
    }
    if (!ReadSome(MsLeft(deadline))) return false;
  }
}

bool RawClient::ReadUntilClosed(int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_) {
    // A false from ReadSome that also set closed_ is the close being waited for, not a failure.
    if (!ReadSome(MsLeft(deadline)) && !closed_) return false;
  }
  return true;
}

void RawClient::ShutdownWrite() {
  shutdown(fd_.get(), SHUT_WR);
}

}  // namespace zorvi::testserver::testing
