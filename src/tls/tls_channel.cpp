#include "tls/tls_channel.h"

#include <openssl/err.h>

#include <chrono>
#include <climits>

#include "platform/socket_api.h"
#include "platform/stream.h"

namespace zorvi::tls {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What to wait for before calling again; 0 for a final failure.
short EventsFor(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) return platform::kPollIn;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return platform::kPollOut;
  return 0;
}

int MsLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

TlsChannel::TlsChannel(SSL* ssl, platform::SocketHandle fd) : ssl_(ssl), fd_(fd) {
  platform::SetSocketNonBlocking(fd, true);
  // A write may be retried after a wait with the lock dropped in between.
  MutexLock lock(&mutex_);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsChannel::~TlsChannel() {
  Close();
  MutexLock lock(&mutex_);
  SSL_free(ssl_);
}

TlsChannel::Handshake TlsChannel::RunHandshake(int (*step)(SSL*), int timeout_ms, int* ssl_error) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (closed_.load()) return Handshake::kClosed;
    int error;
    {
      MutexLock lock(&mutex_);
      ERR_clear_error();
      const int rc = step(ssl_);
      if (rc == 1) return Handshake::kDone;
      error = SSL_get_error(ssl_, rc);
    }
    const short events = EventsFor(error);
    if (events == 0) {
      *ssl_error = error;
      return Handshake::kFailed;
    }
    const int left = MsLeft(deadline);
    if (left == 0 || platform::PollFd(fd_, events, left) <= 0) {
      return closed_.load() ? Handshake::kClosed : Handshake::kTimedOut;
    }
  }
}

int TlsChannel::Read(void* buffer, size_t size, int timeout_ms) {
  if (closed_.load()) return -1;
  if (size == 0) return 0;
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  bool waited = false;
  for (;;) {
    {
      MutexLock lock(&mutex_);
      // Decrypted bytes may already sit in the SSL buffer while the socket shows nothing new;
      // waiting on the socket first would leave them there.
      if (waited || SSL_pending(ssl_) > 0) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer, want);
        if (n > 0) return n;
        const int error = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
        // SSL_ERROR_ZERO_RETURN (close_notify) and an EOF end the stream like any error.
        return -1;
      }
    }
    if (closed_.load()) return -1;
    const int ready = platform::PollFd(fd_, platform::kPollIn, timeout_ms);
    if (ready <= 0) return ready;
    waited = true;
  }
}

int TlsChannel::Write(const void* data, size_t size, int timeout_ms) {
  if (closed_.load()) return -1;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  const auto* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < size) {
    int error;
    {
      MutexLock lock(&mutex_);
      ERR_clear_error();
      const size_t chunk = size - sent > INT_MAX ? INT_MAX : size - sent;
      const int n = SSL_write(ssl_, bytes + sent, static_cast<int>(chunk));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      error = SSL_get_error(ssl_, n);
      ERR_clear_error();
    }
    const short events = EventsFor(error);
    if (events == 0) return -1;
    const int left = MsLeft(deadline);
    if (left == 0 || closed_.load()) break;
    const int ready = platform::PollFd(fd_, events, left);
    if (ready < 0) return -1;
    if (ready == 0) break;
  }
  return static_cast<int>(sent);
}

void TlsChannel::Close() {
  if (closed_.exchange(true)) return;
  {
    MutexLock lock(&mutex_);
    // One try at close_notify; the socket is non-blocking, so this never waits on the peer.
    if (SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  platform::ShutdownSocket(fd_);
}

}  // namespace zorvi::tls
