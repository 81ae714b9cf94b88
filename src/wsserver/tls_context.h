// The TLS listener's context and credentials.
//
// InitServerCTX makes a server context (library defaults for versions and ciphers);
// LoadCertificates puts the agent's certificate and RSA key into it. The credentials are built
// into the agent (generated at build time: a self-signed certificate for localhost and
// 127.0.0.1 and its key); a file beside the executable replaces either one:
//   zorvi-cert.pem  the certificate, PEM ("CERTIFICATE") or DER
//   zorvi-key.pem   the RSA private key, PEM ("PRIVATE KEY" or "RSA PRIVATE KEY", unencrypted)
//                   or DER (PKCS#8 or PKCS#1)
//
// Failures are logged to the agent log ("<step> failed\n") with the OpenSSL error queue on
// standard error, and reported as null / false. Thread safety: any thread; a context is
// configured before it is shared.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace zorvi::wsserver {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

inline constexpr char kCertificateFileName[] = "zorvi-cert.pem";
inline constexpr char kPrivateKeyFileName[] = "zorvi-key.pem";

// Initialises OpenSSL (once) and creates a server context. Null on failure.
SslCtxPtr InitServerCTX();

// Loads the credentials in force (override files from platform::ProgramDirectory(), else the
// embedded ones) into ctx and checks that key and certificate match.
bool LoadCertificates(SSL_CTX* ctx);

// Loads the given DER certificate and DER RSA key into ctx and checks that they match.
bool LoadCertificates(SSL_CTX* ctx, std::string_view certificate_der, std::string_view key_der);

// The certificate and key in force for a program directory, as DER. A file that is present
// but cannot be read or decoded gives an empty DER (which the load then rejects).
struct Credentials {
  std::string certificate_der;
  std::string key_der;
  std::string certificate_file;  // the override file used, empty for the embedded certificate
  std::string key_file;
};
Credentials CredentialsFor(const std::string& program_directory);

// The embedded certificate as DER (for clients that pin or trust it).
std::string EmbeddedCertificateDer();

// File contents as DER: the first PEM block when the text holds one, else the bytes as they
// are. Empty when a PEM block is present but broken.
std::string ToDer(std::string_view contents);

}  // namespace zorvi::wsserver
