// A platform::Stream over a client TLS connection (OpenSSL), for the page's wss:// connections.
//
// The stream owns its socket descriptor, its SSL object and its context. Certificate checks
// are off by default, since the agent's certificate is self-signed; TlsClientOptions can ask
// for a verified chain (against a CA file, which may simply be the agent's certificate) with
// the host name or IP checked, and/or pin the certificate's SHA-256.
//
// Thread safety: one reading thread and one writing thread (callers serialise writers); Close
// may come from any thread. Every OpenSSL call on the connection is made under one lock, with
// waits for the socket outside it. Failures: Create returns null with a reason; Read/Write -1.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/stream.h"

namespace zorvi::page {

struct TlsClientOptions {
  // Verify the chain against ca_file (or the system's store when empty) and the host name.
  bool verify_peer = false;
  std::string ca_file;
  // When not empty: hexadecimal SHA-256 of the server certificate's DER, either case.
  std::string pinned_sha256;
};

class TlsClientStream final : public platform::Stream {
 public:
  // Runs the handshake on the connected socket fd (owned from here on, closed on failure) for
  // at most timeout_ms. host is what the certificate must name when verifying.
  static std::unique_ptr<TlsClientStream> Create(int fd, const std::string& host,
                                                 const TlsClientOptions& options, int timeout_ms,
                                                 std::string* error);
  ~TlsClientStream() override;
  TlsClientStream(const TlsClientStream&) = delete;
  TlsClientStream& operator=(const TlsClientStream&) = delete;

  int Read(void* buffer, size_t size, int timeout_ms) override;
  int Write(const void* data, size_t size, int timeout_ms) override;
  void Close() override;

  // The server certificate's DER.
  std::string PeerCertificateDer() const;

 private:
  TlsClientStream(SSL_CTX* ctx, SSL* ssl, int fd) : ctx_(ctx), ssl_(ssl), fd_(fd) {}

  mutable std::mutex mutex_;
  SSL_CTX* const ctx_;
  SSL* const ssl_;
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Hexadecimal (lower-case) SHA-256 of bytes.
std::string Sha256Hex(const std::string& bytes);

}  // namespace zorvi::page
