#include "page/tls_client_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>

namespace zorvi::page {
namespace {

using SteadyClock = std::chrono::steady_clock;

int MsLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

short EventsFor(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) return POLLIN;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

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
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    *error = OpenSslError("SSL_CTX_new");
    close(fd);
    return nullptr;
  }
  if (options.verify_peer) {
    const int loaded = options.ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr);
    if (loaded != 1) {
      *error = OpenSslError("loading the trusted certificates");
      SSL_CTX_free(ctx);
      close(fd);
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
    close(fd);
    return nullptr;
  }
  // From here the stream owns ctx, ssl and fd.
  std::unique_ptr<TlsClientStream> stream(new TlsClientStream(ctx, ssl, fd));
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  in_addr ip{};
  const bool is_ip = inet_pton(AF_INET, host.c_str(), &ip) == 1;
  if (!is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (options.verify_peer) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (named != 1) {
      *error = "cannot check the name " + host;
      return nullptr;
    }
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int ssl_error = SSL_get_error(ssl, rc);
    const short events = EventsFor(ssl_error);
    if (events == 0) {
      const long verify = SSL_get_verify_result(ssl);
      *error = verify != X509_V_OK
                   ? std::string("certificate rejected: ") + X509_verify_cert_error_string(verify)
                   : OpenSslError("TLS handshake failed");
      return nullptr;
    }
    const int left = MsLeft(deadline);
    if (left == 0 || platform::PollFd(fd, events, left) <= 0) {
      *error = "TLS handshake timed out";
      return nullptr;
    }
  }
  if (!options.pinned_sha256.empty() &&
      Sha256Hex(stream->PeerCertificateDer()) != Lower(options.pinned_sha256)) {
    *error = "certificate does not match the pinned SHA-256";
    return nullptr;
  }
  return stream;
}

TlsClientStream::~TlsClientStream() {
  Close();
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  close(fd_);
}

int TlsClientStream::Read(void* buffer, size_t size, int timeout_ms) {
  if (closed_.load()) return -1;
  if (size == 0) return 0;
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  bool waited = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Bytes already decrypted are not visible on the socket.
      if (waited || SSL_pending(ssl_) > 0) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, buffer, want);
        if (n > 0) return n;
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
        ERR_clear_error();
        return -1;
      }
    }
    const int ready = platform::PollFd(fd_, POLLIN, timeout_ms);
    if (ready <= 0) return ready;
    if (closed_.load()) return -1;
    waited = true;
  }
}

int TlsClientStream::Write(const void* data, size_t size, int timeout_ms) {
  if (closed_.load()) return -1;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  const auto* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < size) {
    int ssl_error;
    {
      std::lock_guard lock(mutex_);
      ERR_clear_error();
      const size_t chunk = size - sent > INT_MAX ? INT_MAX : size - sent;
      const int n = SSL_write(ssl_, bytes + sent, static_cast<int>(chunk));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      ssl_error = SSL_get_error(ssl_, n);
      ERR_clear_error();
    }
    const short events = EventsFor(ssl_error);
    if (events == 0) return -1;
    const int left = MsLeft(deadline);
    if (left == 0 || closed_.load()) break;
    const int ready = platform::PollFd(fd_, events, left);
    if (ready < 0) return -1;
    if (ready == 0) break;
  }
  return static_cast<int>(sent);
}

void TlsClientStream::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    if (SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  shutdown(fd_, SHUT_RDWR);
}

std::string TlsClientStream::PeerCertificateDer() const {
  std::lock_guard lock(mutex_);
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace zorvi::page
