/*
 * Gives the server tests a scripted WebSocket client and its helpers. WsPeer owns a TCP socket,
 * plus an SSL object and context when TLS is on. Every read goes through ReadSome, which
 * ReadExact, Upgrade, ReadFrame and WaitForEnd each drive against a single deadline, with MsLeft
 * supplying the time still left. MaskedFrame and UpgradeRequest build client-side bytes, WaitFor
 * polls a predicate every millisecond, and ScopedAgentLog points the agent log at a temporary file
 * for its lifetime and reads it back. MakeTestCredentials creates a self-signed key and
 * certificate in several encodings, and PeerCertificateDer returns the certificate a TLS server
 * presented.
 */
#include "wsserver/ws_peer_fixture.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/agent_log.h"
#include "platform/socket_api.h"

namespace zorvi::wsserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero, so a deadline less than 1 ms away reads as expired and the callers stop.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Saves the current path so the destructor can put it back; nested scopes restore in reverse
// order.
ScopedAgentLog::ScopedAgentLog() : previous_(platform::AgentLogPath()) {
  platform::SetAgentLogPathForTesting(dir_.File("log.txt"));
}

ScopedAgentLog::~ScopedAgentLog() {
  platform::SetAgentLogPathForTesting(previous_);
}

std::string ScopedAgentLog::Text() const {
  return zorvi::testing::ReadFileBytes(dir_.File("log.txt"));
}

int ScopedAgentLog::Count(std::string_view line) const {
  const std::string text = Text();
  int n = 0;
  // The search restarts one past each hit, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& predicate, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The predicate is checked before the deadline, so one that is already true passes even with a
  // zero timeout.
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string MaskedFrame(int opcode, std::string_view payload, bool fin, const uint8_t key[4]) {
  static const uint8_t kDefaultKey[4] = {0x11, 0x22, 0x33, 0x44};
  if (key == nullptr) key = kDefaultKey;
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  const uint64_t n = payload.size();
  // The mask bit is set in every length form: up to 125 fits in seven bits, up to 65535 is sent as
  // 126 plus two big-endian bytes, and anything larger as 127 plus eight; 300 becomes 0xFE 0x01
  // 0x2C.
  if (n <= 125) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  for (int i = 0; i < 4; ++i) f += static_cast<char>(key[i]);
  // Each payload byte is XORed with the key byte at its index modulo four.
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

std::string UpgradeRequest(std::string_view upgrade_line) {
  std::string r = "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += upgrade_line;
  r += "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += kSampleKey;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

std::unique_ptr<WsPeer> WsPeer::Connect(int port, bool tls, int timeout_ms) {
  const platform::SocketHandle fd = platform::OpenSocket(platform::SocketKind::kTcp);
  if (!platform::IsValidSocket(fd)) return nullptr;
  if (platform::ConnectSocket(fd, {0x7F000001, static_cast<uint16_t>(port)}) != 0) {
    platform::CloseSocket(fd);
    return nullptr;
  }
  platform::SetNoDelay(fd, true);
  if (!tls) return std::unique_ptr<WsPeer>(new WsPeer(fd, nullptr, nullptr));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr) {
    SSL_CTX_free(ctx);
    platform::CloseSocket(fd);
    return nullptr;
  }
  SSL_set_fd(ssl, static_cast<int>(fd));
  // Verification is off, so the handshake succeeds whatever certificate the server presents.
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  // timeout_ms is multiplied by 1000, so the limit is given in microseconds; plain peers get no
  // limit here.
  platform::SetSocketWaitLimit(fd, platform::SocketBuffer::kReceive,
                               static_cast<int64_t>(timeout_ms) * 1000);
  // The peer owns ssl, ctx and the socket before the handshake, so a failed SSL_connect frees all
  // three through the destructor.
  auto peer = std::unique_ptr<WsPeer>(new WsPeer(fd, ctx, ssl));
  if (SSL_connect(ssl) != 1) return nullptr;
  return peer;
}

WsPeer::~WsPeer() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  platform::CloseSocket(fd_);
}

bool WsPeer::Send(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    int n;
    if (ssl_ != nullptr) {
      n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    } else {
      n = static_cast<int>(platform::SendBytes(fd_, bytes.data() + sent, bytes.size() - sent, 0));
    }
    // A zero or negative write ends the send as a failure, and part of the bytes may already have
    // gone out.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Returns the byte count; 0 when nothing arrived in time or TLS needs more input; and -1 on error
// or when the plain socket reports its end.
int WsPeer::ReadSome(char* buffer, size_t size, int timeout_ms) {
  if (!pending_.empty()) {
    size_t n = std::min(size, pending_.size());
    pending_.copy(buffer, n);
    pending_.erase(0, n);
    return static_cast<int>(n);
  }
  // Bytes OpenSSL has already decrypted do not show up to poll, so the poll is skipped while
  // SSL_pending reports any.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    platform::PollEntry p{fd_, platform::kPollIn, 0};
    int r = platform::PollSockets(&p, 1, timeout_ms);
    if (r == 0) return 0;
    if (r < 0) return -1;
  }
  if (ssl_ != nullptr) {
    int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (n > 0) return n;
    int e = SSL_get_error(ssl_, n);
    return e == SSL_ERROR_WANT_READ ? 0 : -1;
  }
  const platform::IoResult n = platform::ReceiveBytes(fd_, buffer, size, 0);
  // A receive of zero bytes, the peer's orderly close, is reported as -1 just like an error.
  return n > 0 ? static_cast<int>(n) : -1;
}

// One deadline covers the whole read, and each request is capped at the bytes still owed, so
// nothing past n is consumed; on timeout, out keeps the partial data.
bool WsPeer::ReadExact(size_t n, std::string* out, int timeout_ms) {
  out->clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[16384];
  while (out->size() < n) {
    int left = MsLeft(deadline);
    if (left == 0) return false;
    int got = ReadSome(buffer, std::min(sizeof(buffer), n - out->size()), left);
    if (got < 0) return false;
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool WsPeer::Upgrade(int timeout_ms) {
  if (!Send(UpgradeRequest())) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string response;
  char c;
  // Reads one byte at a time up to the blank line, so no frame bytes that follow the response are
  // taken.
  while (response.size() < 4 || response.compare(response.size() - 4, 4, "\r\n\r\n") != 0) {
    int left = MsLeft(deadline);
    if (left == 0) return false;
    int got = ReadSome(&c, 1, left);
    if (got < 0) return false;
    if (got == 1) response += c;
  }
  return response == std::string(
                         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                         kSampleAccept + "\r\n\r\n";
}

bool WsPeer::ReadFrame(int* opcode, std::string* payload, int timeout_ms) {
  std::string head;
  if (!ReadExact(2, &head, timeout_ms)) return false;
  *opcode = static_cast<uint8_t>(head[0]) & 0x0F;
  if ((static_cast<uint8_t>(head[0]) & 0x80) == 0) return false;  // the server never fragments
  if ((static_cast<uint8_t>(head[1]) & 0x80) != 0) return false;  // nor masks
  uint64_t n = static_cast<uint8_t>(head[1]) & 0x7F;
  std::string ext;
  if (n == 126 || n == 127) {
    size_t width = n == 126 ? 2 : 8;
    if (!ReadExact(width, &ext, timeout_ms)) return false;
    n = 0;
    // The extended length is big-endian: two bytes after 126, eight after 127.
    for (char b : ext) n = (n << 8) | static_cast<uint8_t>(b);
  }
  return ReadExact(static_cast<size_t>(n), payload, timeout_ms);
}

bool WsPeer::WaitForEnd(int timeout_ms, std::string* extra) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    int left = MsLeft(deadline);
    if (left == 0) return false;
    int got = ReadSome(buffer, sizeof(buffer), left);
    // Only an error or the peer's close counts as the end; a timed-out poll returns 0, and the
    // loop retries until the deadline.
    if (got < 0) return true;
    if (extra != nullptr) extra->append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace zorvi::wsserver::testing

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zorvi::wsserver::testing {
namespace {

// Copies the memory BIO's contents and then frees the BIO, so each caller creates a fresh one.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

}  // namespace

TestCredentials MakeTestCredentials(const char* common_name) {
  TestCredentials c;
  // A 2048-bit RSA key signs its own certificate, with issuer equal to subject, valid from a
  // minute ago until an hour ahead.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());

  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  c.certificate_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_PrivateKey(key, &der);  // the traditional form: PKCS#1 for RSA
  c.key_pkcs1_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  der = nullptr;
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  c.key_pkcs8_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  c.certificate_pem = BioText(bio);
  bio = BIO_new(BIO_s_mem());
  // PEM_write_bio_PrivateKey writes the PKCS#8 form; the _traditional call below writes PKCS#1 for
  // this RSA key.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  c.key_pkcs8_pem = BioText(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  c.key_pkcs1_pem = BioText(bio);

  X509_free(cert);
  EVP_PKEY_free(key);
  return c;
}

std::string PeerCertificateDer(SSL* ssl) {
  // The get1 call takes a reference of its own, which X509_free releases below; a peer with no
  // certificate gives an empty string.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return s;
}

}  // namespace zorvi::wsserver::testing
