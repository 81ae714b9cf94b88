/*
 * Checks both functions against tables of inputs and the text expected back. The cases cover IPv4,
 * IPv6, mapped and loopback addresses, text that is no address, and report bodies in which only
 * the first field named exactly ip is rewritten.
 */
#include "testserver/common/client_address.h"

#include <gtest/gtest.h>

namespace zorvi::testserver {
namespace {

TEST(ClientAddress, CutToTheNetworkOfItsFamily) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.77", "203.0.113.0"},
      {"127.0.0.1", "127.0.0.0"},
      {"10.1.2.0", "10.1.2.0"},
      {"2001:db8:5:6::1", "2001:db8:5::"},
      {"2001:db8:abcd:12:34:56:78:9a", "2001:db8:abcd::"},
      {"::1", "::"},
      {"::ffff:198.51.100.9", "198.51.100.0"},
      {"", "0.0.0.0"},
      {"example.net", "0.0.0.0"},
      {"1.2.3.4 ", "0.0.0.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RedactClientAddress(in), out) << in;
}

TEST(ClientAddress, TheReportsOwnAddressFieldIsCutToo) {
  const std::pair<const char*, const char*> cases[] = {
      {"plugin=speed&src=act&ip=203.0.113.77&pxy=n", "plugin=speed&src=act&ip=203.0.113.0&pxy=n"},
      {"ip=203.0.113.77", "ip=203.0.113.0"},
      {"plugin=x&skip=1&ip=2001:db8:5:6::1", "plugin=x&skip=1&ip=2001:db8:5::"},
      {"plugin=x&zip=1.2.3.4&ip=1.2.3.4&ip=5.6.7.8", "plugin=x&zip=1.2.3.4&ip=1.2.3.0&ip=5.6.7.8"},
      {"plugin=x&pxy=n", "plugin=x&pxy=n"},
      {"plugin=x&ip=", "plugin=x&ip=0.0.0.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RedactReportAddress(in), out) << in;
}

}  // namespace
}  // namespace zorvi::testserver
