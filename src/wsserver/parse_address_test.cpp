/*
 * Runs ParseAddress over a table of IPv4 texts, where only well-formed dotted quads must succeed
 * and yield their four bytes. It then tries one valid and one malformed IPv6 text, and a family
 * that is neither, which must fail with EAFNOSUPPORT.
 */
#include "wsserver/parse_address.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_api.h"

namespace zorvi::wsserver {
namespace {

using platform::kAddressFamilyIpv4;
using platform::kAddressFamilyIpv6;
// A family that is neither: AF_UNIX, 1 on Linux and on Windows.
constexpr int kLocalFamily = 1;

TEST(ParseAddressTest, Ipv4Table) {
  struct {
    const char* text;
    int result;
    unsigned char bytes[4];
  } cases[] = {
      {"127.0.0.1", 1, {127, 0, 0, 1}},
      {"255.255.255.255", 1, {255, 255, 255, 255}},
      {"0.0.0.0", 1, {0, 0, 0, 0}},
      {"256.0.0.1", 0, {}},
      {"1.2.3", 0, {}},
      {"1.2.3.4.5", 0, {}},
      {"1..3.4", 0, {}},
      {"a.b.c.d", 0, {}},
      {"", 0, {}},
      {" 1.2.3.4", 0, {}},
      {"1.2.3.4 ", 0, {}},
      {"-1.2.3.4", 0, {}},
  };
  for (const auto& c : cases) {
    // Filled with 9s, so a success must write all four bytes; failed cases do not inspect out.
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_EQ(ParseAddress(kAddressFamilyIpv4, c.text, out), c.result) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(std::memcmp(out, c.bytes, 4), 0) << c.text;
    }
  }
}

TEST(ParseAddressTest, Ipv6AndOtherFamilies) {
  unsigned char out[16] = {};
  EXPECT_EQ(ParseAddress(kAddressFamilyIpv6, "::1", out), 1);
  EXPECT_EQ(out[15], 1);
  // Two "::" groups make the text malformed.
  EXPECT_EQ(ParseAddress(kAddressFamilyIpv6, "fe80::1::2", out), 0);
  // Cleared first, so the EAFNOSUPPORT checked afterwards can only come from this call.
  errno = 0;
  EXPECT_EQ(ParseAddress(kLocalFamily, "127.0.0.1", out), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace
}  // namespace zorvi::wsserver
