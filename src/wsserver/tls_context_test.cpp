#include "wsserver/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "testing/temp_dir.h"
#include "wsserver/ws_peer_fixture.h"
#include "wsserver/ws_text.h"

namespace zorvi::wsserver {
namespace {

using testing::MakeTestCredentials;
using testing::ScopedAgentLog;
using testing::TestCredentials;

const TestCredentials& Other() {
  static const TestCredentials* c = new TestCredentials(MakeTestCredentials("other.test"));
  return *c;
}

TEST(EmbeddedCertificateTest, IsASelfSignedV3RsaCertificateForLoopback) {
  const std::string der = EmbeddedCertificateDer();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), 2);  // v3
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert, "example.com", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_EQ(days, 730);
  X509_free(cert);
}

TEST(LoadCertificatesTest, EmbeddedCredentialsLoad) {
  ScopedAgentLog log;
  zorvi::testing::TempDir empty;
  Credentials c = CredentialsFor(empty.path());
  EXPECT_TRUE(c.certificate_file.empty());
  EXPECT_TRUE(c.key_file.empty());
  EXPECT_EQ(c.certificate_der, EmbeddedCertificateDer());
  SslCtxPtr ctx = InitServerCTX();
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(LoadCertificates(ctx.get(), c.certificate_der, c.key_der));
  EXPECT_EQ(log.Text(), "");
}

TEST(LoadCertificatesTest, FailuresNameTheirStep) {
  const Credentials embedded = CredentialsFor("/nonexistent-directory");
  struct {
    const char* name;
    std::string certificate;
    std::string key;
    std::string log;
  } cases[] = {
      {"certificate is junk", "junk", embedded.key_der,
       "SSL_CTX_use_certificate failed\nSSL_CTX_check_private_key failed\n"},
      {"key is junk", embedded.certificate_der, "junk",
       "SSL_CTX_use_PrivateKey_ASN1 failed\nSSL_CTX_check_private_key failed\n"},
      // OpenSSL 3 already refuses a key that does not match the loaded certificate.
      {"key of another certificate", embedded.certificate_der, Other().key_pkcs8_der,
       "SSL_CTX_use_PrivateKey_ASN1 failed\nSSL_CTX_check_private_key failed\n"},
      {"both empty", "", "", "SSL_CTX_use_certificate failed\nSSL_CTX_check_private_key failed\n"},
  };
  for (const auto& c : cases) {
    ScopedAgentLog log;
    SslCtxPtr ctx = InitServerCTX();
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(LoadCertificates(ctx.get(), c.certificate, c.key)) << c.name;
    EXPECT_EQ(log.Text(), c.log) << c.name;
  }
}

TEST(LoadCertificatesTest, OverrideFilesInEveryAcceptedForm) {
  const TestCredentials& o = Other();
  struct {
    const char* name;
    std::string certificate_file;
    std::string key_file;
  } cases[] = {
      {"PEM + PKCS#8 PEM", o.certificate_pem, o.key_pkcs8_pem},
      {"PEM + PKCS#1 PEM", o.certificate_pem, o.key_pkcs1_pem},
      {"DER + PKCS#8 DER", o.certificate_der, o.key_pkcs8_der},
      {"DER + PKCS#1 DER", o.certificate_der, o.key_pkcs1_der},
  };
  for (const auto& c : cases) {
    zorvi::testing::TempDir dir;
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(dir.File(kCertificateFileName), c.certificate_file));
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(dir.File(kPrivateKeyFileName), c.key_file));
    Credentials creds = CredentialsFor(dir.path());
    EXPECT_EQ(creds.certificate_file, dir.File(kCertificateFileName)) << c.name;
    EXPECT_EQ(creds.certificate_der, o.certificate_der) << c.name;
    SslCtxPtr ctx = InitServerCTX();
    EXPECT_TRUE(LoadCertificates(ctx.get(), creds.certificate_der, creds.key_der)) << c.name;
  }
}

TEST(LoadCertificatesTest, OneOverrideFileAloneMeetsTheEmbeddedOtherAndFails) {
  ScopedAgentLog log;
  zorvi::testing::TempDir dir;
  ASSERT_TRUE(
      zorvi::testing::WriteFileBytes(dir.File(kCertificateFileName), Other().certificate_pem));
  Credentials creds = CredentialsFor(dir.path());
  EXPECT_TRUE(creds.key_file.empty());
  SslCtxPtr ctx = InitServerCTX();
  EXPECT_FALSE(LoadCertificates(ctx.get(), creds.certificate_der, creds.key_der));
  EXPECT_EQ(log.Text(), "SSL_CTX_use_PrivateKey_ASN1 failed\nSSL_CTX_check_private_key failed\n");
}

TEST(ToDerTest, Table) {
  const TestCredentials& o = Other();
  std::string encrypted =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00000000000000000000000000000000\n\n" +
      Base64Encode(o.key_pkcs1_der).substr(0, 64) + "\n-----END RSA PRIVATE KEY-----\n";
  EXPECT_EQ(ToDer(o.certificate_pem), o.certificate_der);
  EXPECT_EQ(ToDer("leading text\n" + o.certificate_pem), o.certificate_der);
  EXPECT_EQ(ToDer(o.certificate_der), o.certificate_der);
  EXPECT_EQ(ToDer(o.key_pkcs8_pem), o.key_pkcs8_der);
  EXPECT_EQ(ToDer(o.key_pkcs1_pem), o.key_pkcs1_der);
  EXPECT_EQ(ToDer("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), "");
  EXPECT_EQ(ToDer("-----BEGIN CERTIFICATE-----\nMIIB"), "");
  EXPECT_EQ(ToDer(encrypted), "");
}

}  // namespace
}  // namespace zorvi::wsserver
