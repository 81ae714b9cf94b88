// TlsChannel: one TLS connection (an OpenSSL SSL* on a connected socket) as both ends of the
// page's WebSocket use it: the handshake, reads and writes with time limits, and the close.
// The agent's TLS listener (wsserver) and the page client (page) each wrap it in their own
// platform::Stream; what differs between them (accept or connect, certificate checks, how a
// failure is worded) stays with them.
//
// The socket is switched to non-blocking mode: every wait is a poll with a time limit, made
// outside the lock, and every OpenSSL call on the SSL object is made under one lock, because an
// SSL object is not safe for concurrent use (one thread reads while another writes).
//
// Ownership: the channel owns the SSL object (freed by the destructor); the descriptor stays
// the caller's and must outlive the channel. Thread safety: one reader and one writer at a time
// (callers serialise writers); Close from any thread, also to end a blocked handshake or read.
// Failure: Handshake answers why; Read and Write -1 (see each).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.h"
#include "platform/socket_api.h"

namespace zorvi::tls {

class TlsChannel {
 public:
  // Takes ownership of ssl, which must already be set to fd.
  TlsChannel(SSL* ssl, platform::SocketHandle fd);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  enum class Handshake { kDone, kFailed, kTimedOut, kClosed };
  // Runs step (SSL_accept or SSL_connect) until it completes, fails, Close is called or
  // timeout_ms passes. After kFailed, *ssl_error holds SSL_get_error's answer and OpenSSL's
  // error queue (of the calling thread) still holds the reasons, for the caller to report.
  Handshake RunHandshake(int (*step)(SSL*), int timeout_ms, int* ssl_error);

  // Up to size decrypted bytes, waiting at most timeout_ms for the socket: > 0 bytes read, 0
  // when nothing arrived in time, -1 when the connection ended (close_notify, EOF, error, Close).
  int Read(void* buffer, size_t size, int timeout_ms);
  // Sends size bytes, waiting at most timeout_ms in all for room: the bytes sent (fewer when the
  // time ran out or Close came), or -1 on a connection error.
  int Write(const void* data, size_t size, int timeout_ms);
  // Once: close_notify when the handshake was done (one try, never waiting on the peer), then
  // the socket is shut down both ways so that waits on it end.
  void Close();

  bool closed() const { return closed_.load(); }
  // Runs f(ssl) under the lock, for a question about the connection (the peer's certificate).
  template <typename F>
  auto WithSsl(F&& f) const {
    MutexLock lock(&mutex_);
    return f(ssl_);
  }

 private:
  mutable Mutex mutex_;
  SSL* const ssl_ PT_GUARDED_BY(mutex_);
  const platform::SocketHandle fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace zorvi::tls
