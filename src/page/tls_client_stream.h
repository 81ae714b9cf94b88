// A platform::Stream over a client TLS connection (OpenSSL), for the page's wss:// connections.
//
// The stream owns its socket descriptor, its SSL object and its context. Certificate checks
// are off by default, since the agent's certificate is self-signed; TlsClientOptions can ask
// for a verified chain (against a CA file, which may simply be the agent's certificate) with
// the host name or IP checked, and/or pin the certificate's SHA-256.
//
// Thread safety: one reading thread and one writing thread (callers serialise writers); Close
// may come from any thread (tls/tls_channel.h: every OpenSSL call under one lock, waits for the
// socket outside it). Failures: Create returns null with a reason; Read/Write -1.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "platform/stream.h"
#include "platform/unique_fd.h"
#include "tls/tls_channel.h"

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
  TlsClientStream(SSL_CTX* ctx, SSL* ssl, platform::UniqueFd fd)
      : ctx_(ctx), fd_(std::move(fd)), channel_(ssl, fd_.get()) {}

  // Freed last: the connection's SSL object refers to its context.
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  platform::UniqueFd fd_;
  tls::TlsChannel channel_;
};

// Hexadecimal (lower-case) SHA-256 of bytes.
std::string Sha256Hex(const std::string& bytes);

}  // namespace zorvi::page
