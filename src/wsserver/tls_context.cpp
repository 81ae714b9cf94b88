/*
 * Builds the OpenSSL server context and loads a certificate and an RSA private key into it.
 * LoadCertificates(ctx) asks CredentialsFor for both credentials; each comes from an override file
 * in the program directory, in PEM or DER, or else is decoded from the embedded base64. The DER
 * pair then goes to the two-argument LoadCertificates, which installs it and checks that key and
 * certificate match. Each failing step is logged by name, with OpenSSL's error queue printed to
 * stderr.
 */
#include "wsserver/tls_context.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/agent_log.h"
#include "platform/host_identity.h"
#include "wsserver/embedded_credentials.h"
#include "wsserver/ws_text.h"

namespace zorvi::wsserver {
namespace {

// ERR_print_errors_fp writes out and empties this thread's OpenSSL error queue.
void LogFailure(const char* step) {
  platform::AgentLog("%s failed\n", step);
  ERR_print_errors_fp(stderr);
}

// Reading to the end sets failbit, which is expected, so only a failed open or a bad stream counts
// as failure. An empty file succeeds with empty contents.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The DER of one credential: the override file when it exists, else the embedded base64.
std::string CredentialDer(const std::string& path, const char* embedded_base64,
                          std::string* file_used) {
  std::string contents;
  // The path is recorded so LoadCertificates can log it. It is cleared in the embedded case, so
  // nothing is logged.
  if (ReadFile(path, &contents)) {
    *file_used = path;
    return ToDer(contents);
  }
  file_used->clear();
  return Base64Decode(embedded_base64);
}

}  // namespace

SslCtxPtr InitServerCTX() {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // A null SslCtxPtr is returned after logging, so callers must check it before loading
  // credentials.
  if (!ctx) LogFailure("InitServerCTX");
  return ctx;
}

bool LoadCertificates(SSL_CTX* ctx) {
  Credentials credentials = CredentialsFor(platform::ProgramDirectory());
  if (!credentials.certificate_file.empty()) {
    platform::AgentLog("Using %s\n", credentials.certificate_file.c_str());
  }
  if (!credentials.key_file.empty()) platform::AgentLog("Using %s\n", credentials.key_file.c_str());
  return LoadCertificates(ctx, credentials.certificate_der, credentials.key_der);
}

bool LoadCertificates(SSL_CTX* ctx, std::string_view certificate_der, std::string_view key_der) {
  bool ok = true;
  // The OpenSSL calls take int and long lengths, so larger inputs count as failures instead of
  // being cut down by the cast.
  if (certificate_der.size() > INT_MAX ||
      SSL_CTX_use_certificate_ASN1(
          ctx, static_cast<int>(certificate_der.size()),
          reinterpret_cast<const unsigned char*>(certificate_der.data())) != 1) {
    LogFailure("SSL_CTX_use_certificate");
    ok = false;
  } else if (key_der.size() > LONG_MAX ||
             SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, ctx,
                                         reinterpret_cast<const unsigned char*>(key_der.data()),
                                         static_cast<long>(key_der.size())) != 1) {
    LogFailure("SSL_CTX_use_PrivateKey_ASN1");
    ok = false;
  }
  // The pair check runs whatever happened above, so a load failure can log a second failure here;
  // either way the result is false.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    LogFailure("SSL_CTX_check_private_key");
    return false;
  }
  return ok;
}

// Each credential is looked up independently, so the certificate may come from a file while the
// key comes from the embedded text, or the other way round.
Credentials CredentialsFor(const std::string& program_directory) {
  Credentials c;
  c.certificate_der = CredentialDer(program_directory + "/" + kCertificateFileName,
                                    generated::kCertificateBase64, &c.certificate_file);
  c.key_der = CredentialDer(program_directory + "/" + kPrivateKeyFileName,
                            generated::kPrivateKeyBase64, &c.key_file);
  return c;
}

std::string EmbeddedCertificateDer() {
  return Base64Decode(generated::kCertificateBase64);
}

std::string ToDer(std::string_view contents) {
  // Text without a PEM marker is taken as DER already and returned unchanged. PEM text yields the
  // DER of its first block, or an empty string on any failure.
  if (contents.find("-----BEGIN ") == std::string_view::npos) return std::string(contents);
  if (contents.size() > INT_MAX) return {};
  BIO* bio = BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size()));
  if (bio == nullptr) return {};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  std::string der;
  // An encrypted PEM key carries headers; it cannot be used without a password.
  if (PEM_read_bio(bio, &name, &header, &data, &length) == 1 && header != nullptr &&
      header[0] == '\0' && length > 0) {
    der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  // All three buffers are freed whatever PEM_read_bio left in them, including after a failed read.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  // A failed PEM read leaves errors queued, so clearing them means a later LogFailure prints only
  // the errors of its own step.
  ERR_clear_error();
  return der;
}

}  // namespace zorvi::wsserver
