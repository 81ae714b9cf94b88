#include "wsserver/parse_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zorvi::wsserver {
namespace {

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
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_EQ(ParseAddress(AF_INET, c.text, out), c.result) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(std::memcmp(out, c.bytes, 4), 0) << c.text;
    }
  }
}

TEST(ParseAddressTest, Ipv6AndOtherFamilies) {
  unsigned char out[16] = {};
  EXPECT_EQ(ParseAddress(AF_INET6, "::1", out), 1);
  EXPECT_EQ(out[15], 1);
  EXPECT_EQ(ParseAddress(AF_INET6, "fe80::1::2", out), 0);
  errno = 0;
  EXPECT_EQ(ParseAddress(AF_UNIX, "127.0.0.1", out), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace
}  // namespace zorvi::wsserver
