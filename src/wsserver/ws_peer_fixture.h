// Test-only: a raw WebSocket peer over a loopback TCP or TLS connection, for driving a
// WebServer byte by byte. Frames it sends are built here from the RFC 6455 layout, not with the
// server's own encoder. One thread per peer.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket_api.h"
#include "testing/temp_dir.h"

namespace zorvi::wsserver::testing {

// Points the agent log at a fresh file for a test's scope.
class ScopedAgentLog {
 public:
  ScopedAgentLog();
  ~ScopedAgentLog();
  std::string Text() const;
  // Occurrences of line in the log.
  int Count(std::string_view line) const;

 private:
  zorvi::testing::TempDir dir_;
  std::string previous_;
};

// Polls predicate every millisecond until it holds or timeout_ms passed.
bool WaitFor(const std::function<bool()>& predicate, int timeout_ms = 5000);

inline constexpr char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A masked client frame (key 0x11 0x22 0x33 0x44 unless given).
std::string MaskedFrame(int opcode, std::string_view payload, bool fin = true,
                        const uint8_t key[4] = nullptr);

// A GET upgrade request with the RFC 6455 sample key.
std::string UpgradeRequest(std::string_view upgrade_line = "Upgrade: websocket");

class WsPeer {
 public:
  // Connects to 127.0.0.1:port; with tls, completes an OpenSSL client handshake (no
  // certificate verification). Null on failure.
  static std::unique_ptr<WsPeer> Connect(int port, bool tls, int timeout_ms = 5000);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  bool Send(std::string_view bytes);
  // Sends the upgrade request and reads the response up to "\r\n\r\n"; true on a 101 with the
  // sample accept value.
  bool Upgrade(int timeout_ms = 5000);
  // Exactly n bytes, or false on time-out / end.
  bool ReadExact(size_t n, std::string* out, int timeout_ms = 5000);
  // One unmasked server frame.
  bool ReadFrame(int* opcode, std::string* payload, int timeout_ms = 5000);
  // True when the server ends the connection within timeout_ms; the bytes that arrived first
  // go to *extra.
  bool WaitForEnd(int timeout_ms, std::string* extra = nullptr);
  platform::SocketHandle fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

 private:
  WsPeer(platform::SocketHandle fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  // >0 bytes, 0 time-out, -1 end.
  int ReadSome(char* buffer, size_t size, int timeout_ms);

  platform::SocketHandle fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::string pending_;
};

}  // namespace zorvi::wsserver::testing

namespace zorvi::wsserver::testing {

// A fresh RSA 2048 key and a self-signed certificate for it, in the forms an operator might
// put beside the executable.
struct TestCredentials {
  std::string certificate_der;
  std::string certificate_pem;
  std::string key_pkcs8_der;
  std::string key_pkcs1_der;
  std::string key_pkcs8_pem;  // "PRIVATE KEY"
  std::string key_pkcs1_pem;  // "RSA PRIVATE KEY"
};
TestCredentials MakeTestCredentials(const char* common_name);

// The DER of the certificate a TLS peer was shown.
std::string PeerCertificateDer(SSL* ssl);

}  // namespace zorvi::wsserver::testing
