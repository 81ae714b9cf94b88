#include "engine/voip/sip_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace zorvi::engine {
namespace {

// MD5 straight from libcrypto's one-shot call, as a second computation beside the engine's.
std::string Md5Of(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string UpperHex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof(two), "%02X", c);
    hex += two;
  }
  return hex;
}

TEST(SipDigestTest, Md5KnownValues) {
  Md5Digest d{};
  ASSERT_TRUE(Md5("abc", &d));
  EXPECT_EQ(UpperHex(std::string(d.begin(), d.end())), "900150983CD24FB0D6963F7D28E17F72");
  ASSERT_TRUE(Md5("", &d));
  EXPECT_EQ(UpperHex(std::string(d.begin(), d.end())), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(SipDigestTest, BinaryHa1AndHa2JoinedWithTheNonce) {
  struct Case {
    const char *realm, *nonce, *method, *uri, *expected;
  };
  // expected: computed outside the project (Python hashlib) from the same recipe.
  const Case cases[] = {
      {"x", "y", "REGISTER", "sip:127.0.0.1:5060", "D655768EC8486FDE91172379EDCF5DBB"},
      {"zorvi.test", "3f8a1c", "INVITE", "sip:10.0.0.7:40312", "ABEDB7982702BBCE61618424F380248D"},
  };
  for (const Case& c : cases) {
    const std::string ha1 = Md5Of(std::string("test:") + c.realm + ":kelvanto");
    const std::string ha2 = Md5Of(std::string(c.method) + ":" + c.uri);
    const std::string independent = UpperHex(Md5Of(ha1 + ":" + c.nonce + ":" + ha2));
    const std::string got =
        MakeDigestResponse("test", c.realm, "kelvanto", c.nonce, c.method, c.uri);
    EXPECT_EQ(got, independent) << c.realm;
    EXPECT_EQ(got, c.expected) << c.realm;
    EXPECT_EQ(got.size(), 32u);
    // The hexadecimal forms of HA1 and HA2 (the textbook recipe) give something else.
    const std::string textbook =
        UpperHex(Md5Of(UpperHex(ha1) + ":" + c.nonce + ":" + UpperHex(ha2)));
    EXPECT_NE(got, textbook);
  }
}

}  // namespace
}  // namespace zorvi::engine
