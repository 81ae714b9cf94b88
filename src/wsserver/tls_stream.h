// A platform::Stream over a TLS connection (OpenSSL SSL*), server side.
//
// The stream owns its socket descriptor and its SSL object. The handshake (Accept) is a
// separate step with a time limit, run by the session's own thread, so that a client that
// connects and never completes it delays nobody else.
//
// Thread safety: one thread reads, any threads write (callers serialise writers), and Close may
// come from another thread to end a blocked Accept or Read (tls/tls_channel.h: every OpenSSL
// call under one lock, waits outside it on a non-blocking descriptor).
// Failures: Accept false (the OpenSSL error queue goes to standard error); Read/Write -1.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>

#include "platform/socket_api.h"
#include "platform/stream.h"
#include "tls/tls_channel.h"

namespace zorvi::wsserver {

class TlsStream final : public platform::Stream {
 public:
  // Takes ownership of fd (closed here even on failure). Null when no SSL object can be made.
  static std::unique_ptr<TlsStream> Create(SSL_CTX* ctx, platform::SocketHandle fd);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the server handshake for at most timeout_ms. False on failure, time-out or Close.
  bool Accept(int timeout_ms);

  int Read(void* buffer, size_t size, int timeout_ms) override;
  int Write(const void* data, size_t size, int timeout_ms) override;
  // Sends close_notify when the handshake was done, then shuts the connection down. The
  // descriptor and the SSL object are freed by the destructor.
  void Close() override;

  platform::SocketHandle fd() const { return fd_.get(); }
  bool handshake_done() const { return handshake_done_.load(); }

 private:
  TlsStream(SSL* ssl, platform::UniqueSocket fd) : fd_(std::move(fd)), channel_(ssl, fd_.get()) {}

  // Declared first: the channel uses the descriptor until it is gone.
  platform::UniqueSocket fd_;
  tls::TlsChannel channel_;
  std::atomic<bool> handshake_done_{false};
};

}  // namespace zorvi::wsserver
