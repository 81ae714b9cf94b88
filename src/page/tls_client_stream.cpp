/*
 * Wraps a connected socket in a client TLS session. Create builds the OpenSSL context and
 * connection and sets up the optional chain, name and pin checks. It then runs the handshake
 * through the channel within a time limit and returns a stream that owns the context, the
 * connection and the descriptor. Reads, writes and closes go straight to the channel, and the peer
 * certificate is read through the channel's lock.
 */
#include "page/tls_client_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <utility>

namespace zorvi::page {
namespace {

// Takes the oldest queued OpenSSL error for the message and clears the queue, so a stale entry
// cannot appear in a later failure's text.
std::string OpenSslError(const char* what) {
  std::string text = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Returns an empty string if hashing fails, and that can never equal a non-empty pin.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::unique_ptr<TlsClientStream> TlsClientStream::Create(int fd, const std::string& host,
                                                         const TlsClientOptions& options,
                                                         int timeout_ms, std::string* error) {
  // Taking ownership first means every early return below closes the socket.
  platform::UniqueFd owned(fd);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    *error = OpenSslError("SSL_CTX_new");
    return nullptr;
  }
  if (options.verify_peer) {
    const int loaded = options.ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr);
    if (loaded != 1) {
      *error = OpenSslError("loading the trusted certificates");
      // Until the stream exists, the context must be freed by hand; once it exists, its destructor
      // frees everything.
      SSL_CTX_free(ctx);
      return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    *error = OpenSslError("SSL_new");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // From here the stream owns ctx, ssl and fd.
  std::unique_ptr<TlsClientStream> stream(new TlsClientStream(ctx, ssl, std::move(owned)));
  in_addr ip{};
  const bool is_ip = inet_pton(AF_INET, host.c_str(), &ip) == 1;
  // The SNI server name is sent only for host names, because TLS does not carry IP literals there.
  if (!is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (options.verify_peer) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // The expected identity is an IP for an IP literal and a DNS name otherwise, and OpenSSL
    // checks it during the handshake.
    const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (named != 1) {
      *error = "cannot check the name " + host;
      return nullptr;
    }
  }
  int ssl_error = 0;
  switch (stream->channel_.RunHandshake(SSL_connect, timeout_ms, &ssl_error)) {
    case tls::TlsChannel::Handshake::kDone:
      break;
    case tls::TlsChannel::Handshake::kFailed: {
      // A rejected chain or name leaves a verify result other than X509_V_OK, and its text is
      // reported; any other failure reports the queued OpenSSL error.
      const long verify = SSL_get_verify_result(ssl);
      *error = verify != X509_V_OK
                   ? std::string("certificate rejected: ") + X509_verify_cert_error_string(verify)
                   : OpenSslError("TLS handshake failed");
      return nullptr;
    }
    case tls::TlsChannel::Handshake::kTimedOut:
    case tls::TlsChannel::Handshake::kClosed:
      *error = "TLS handshake timed out";
      return nullptr;
  }
  // The pin is checked after the handshake against the certificate's DER, in lower-case hex, so a
  // pin written in capitals still matches.
  if (!options.pinned_sha256.empty() &&
      Sha256Hex(stream->PeerCertificateDer()) != Lower(options.pinned_sha256)) {
    *error = "certificate does not match the pinned SHA-256";
    return nullptr;
  }
  return stream;
}

TlsClientStream::~TlsClientStream() {
  Close();
}

int TlsClientStream::Read(void* buffer, size_t size, int timeout_ms) {
  return channel_.Read(buffer, size, timeout_ms);
}

int TlsClientStream::Write(const void* data, size_t size, int timeout_ms) {
  return channel_.Write(data, size, timeout_ms);
}

void TlsClientStream::Close() {
  channel_.Close();
}

std::string TlsClientStream::PeerCertificateDer() const {
  // i2d_X509 allocates the DER buffer when given a null pointer; it is copied into the string and
  // then freed here.
  return channel_.WithSsl([](SSL* ssl) {
    std::string out;
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) return out;
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  });
}

}  // namespace zorvi::page
