/*
 * Checks host and port splitting, bare host parsing, formatting with brackets, loopback detection
 * and the IPv4 listening side against tables of inputs and the answers expected back.
 */
#include "testserver/common/listen_address.h"

#include <gtest/gtest.h>

namespace zorvi::testserver {
namespace {

TEST(ListenAddress, HostsAndHostPorts) {
  struct Case {
    const char* text;
    bool has_port;
    const char* host;
    uint16_t port;
  };
  // The cases with no port cover a bare IPv6 address, a bracketed one with no port, a port beyond
  // 65535, a name instead of an address, IPv4 in brackets, an empty host and an empty port.
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::]:8080", true, "::", 8080},
      {"[::1]:1", true, "::1", 1},
      {"::1", false, "", 0},
      {"[::1]", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"localhost:80", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
      {":80", false, "", 0},
      {"1.2.3.4:", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 1234;
    EXPECT_EQ(ParseHostPort(c.text, &host, &port), c.has_port) << c.text;
    // The outputs are compared only after a successful parse.
    if (!c.has_port) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  EXPECT_EQ(ListenHost("[::]"), "::");
  EXPECT_EQ(ListenHost("::"), "::");
  EXPECT_EQ(ListenHost("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(ListenHost("example.net"), std::nullopt);
  EXPECT_EQ(ListenHost("[10.0.0.1]"), std::nullopt);
  EXPECT_EQ(HostPortText("::", 80), "[::]:80");
  EXPECT_EQ(HostPortText("127.0.0.1", 80), "127.0.0.1:80");
}

// Each host is checked for loopback and for its UDP listening address in the same row. For
// example, "::" is not loopback and listens on 0.0.0.0.
TEST(ListenAddress, LoopbackAndTheIpv4SideOfEachAddress) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"127.8.9.10", true, "127.8.9.10"},
      {"0.0.0.0", false, "0.0.0.0"},
      {"10.1.1.1", false, "10.1.1.1"},
      {"::1", true, "127.0.0.1"},
      {"::", false, "0.0.0.0"},
      {"::ffff:127.0.0.1", true, "127.0.0.1"},
      {"2001:db8::1", false, ""},
  };
  for (const auto& [host, loopback, udp] : cases) {
    EXPECT_EQ(IsLoopbackAddress(host), loopback) << host;
    EXPECT_EQ(UdpListenAddress(host), udp) << host;
  }
}

}  // namespace
}  // namespace zorvi::testserver
