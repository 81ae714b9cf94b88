#include "wsserver/tls_stream.h"

#include <openssl/err.h>

#include <cstdio>
#include <utility>

namespace zorvi::wsserver {

std::unique_ptr<TlsStream> TlsStream::Create(SSL_CTX* ctx, platform::SocketHandle fd) {
  platform::UniqueSocket owned(fd);
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  // OpenSSL takes a socket as an int on every system (a SOCKET fits: Windows keeps its values
  // in 32 bits).
  if (ssl == nullptr || SSL_set_fd(ssl, static_cast<int>(fd)) != 1) {
    ERR_print_errors_fp(stderr);
    SSL_free(ssl);
    return nullptr;
  }
  return std::unique_ptr<TlsStream>(new TlsStream(ssl, std::move(owned)));
}

TlsStream::~TlsStream() {
  Close();
}

bool TlsStream::Accept(int timeout_ms) {
  int ssl_error = 0;
  const tls::TlsChannel::Handshake result =
      channel_.RunHandshake(SSL_accept, timeout_ms, &ssl_error);
  if (result == tls::TlsChannel::Handshake::kFailed) ERR_print_errors_fp(stderr);
  if (result != tls::TlsChannel::Handshake::kDone) return false;
  handshake_done_.store(true);
  return true;
}

int TlsStream::Read(void* buffer, size_t size, int timeout_ms) {
  if (!handshake_done_.load()) return -1;
  return channel_.Read(buffer, size, timeout_ms);
}

int TlsStream::Write(const void* data, size_t size, int timeout_ms) {
  if (!handshake_done_.load()) return -1;
  return channel_.Write(data, size, timeout_ms);
}

void TlsStream::Close() {
  channel_.Close();
}

}  // namespace zorvi::wsserver
