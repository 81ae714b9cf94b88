#include "wsserver/tls_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/clock.h"

namespace zorvi::wsserver {
namespace {

// What the caller should wait for before calling again; -1 for a final failure.
short WaitEventsFor(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) return POLLIN;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return -1;
}

int Remaining(uint32_t start, int timeout_ms) {
  const uint32_t spent = platform::TimeGetTime() - start;
  return spent >= static_cast<uint32_t>(timeout_ms) ? 0 : timeout_ms - static_cast<int>(spent);
}

}  // namespace

std::unique_ptr<TlsStream> TlsStream::Create(SSL_CTX* ctx, int fd) {
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    ERR_print_errors_fp(stderr);
    SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Writes may be retried after a wait with the lock dropped in between.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return std::unique_ptr<TlsStream>(new TlsStream(ssl, fd));
}

TlsStream::~TlsStream() {
  Close();
  SSL_free(ssl_);
  close(fd_);
}

bool TlsStream::Accept(int timeout_ms) {
  const uint32_t start = platform::TimeGetTime();
  for (;;) {
    if (closed_.load()) return false;
    int error;
    {
      std::lock_guard lock(ssl_mutex_);
      ERR_clear_error();
      const int rc = SSL_accept(ssl_);
      if (rc == 1) {
        handshake_done_.store(true);
        return true;
      }
      error = SSL_get_error(ssl_, rc);
      if (WaitEventsFor(error) < 0) ERR_print_errors_fp(stderr);
    }
    const short events = WaitEventsFor(error);
    if (events < 0) return false;
    const int left = Remaining(start, timeout_ms);
    if (left <= 0 || platform::PollFd(fd_, events, left) <= 0) return false;
  }
}

int TlsStream::Read(void* buffer, size_t size, int timeout_ms) {
  if (closed_.load() || !handshake_done_.load()) return -1;
  if (size == 0) return 0;
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  bool waited = false;
  for (;;) {
    {
      std::lock_guard lock(ssl_mutex_);
      // Decrypted bytes may already sit in the SSL buffer while the socket shows nothing new;
      // waiting on the socket first would leave them there.
      if (waited || SSL_pending(ssl_) > 0) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer, want);
        if (n > 0) return n;
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
        // SSL_ERROR_ZERO_RETURN (close_notify) and an EOF end the stream like any error.
        return -1;
      }
    }
    if (closed_.load()) return -1;
    const int ready = platform::PollFd(fd_, POLLIN, timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    waited = true;
  }
}

int TlsStream::Write(const void* data, size_t size, int timeout_ms) {
  if (closed_.load() || !handshake_done_.load()) return -1;
  const uint32_t start = platform::TimeGetTime();
  const auto* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < size) {
    int error;
    {
      std::lock_guard lock(ssl_mutex_);
      ERR_clear_error();
      const size_t chunk = size - sent > INT_MAX ? INT_MAX : size - sent;
      const int n = SSL_write(ssl_, bytes + sent, static_cast<int>(chunk));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      error = SSL_get_error(ssl_, n);
    }
    const short events = WaitEventsFor(error);
    if (events < 0) return -1;
    const int left = Remaining(start, timeout_ms);
    if (left <= 0 || closed_.load()) break;
    const int ready = platform::PollFd(fd_, events, left);
    if (ready < 0) return -1;
    if (ready == 0) break;
  }
  return static_cast<int>(sent);
}

void TlsStream::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(ssl_mutex_);
    // One try at close_notify; the socket is non-blocking, so this never waits on the peer.
    if (handshake_done_.load()) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  shutdown(fd_, SHUT_RDWR);
}

}  // namespace zorvi::wsserver
