/*
 * Tests the route and interface lookups: against the real loopback route, against a sysfs tree
 * built in a temporary directory, and for hardware-address lookups that must fail without touching
 * the output.
 */
#include "platform/route_interface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace zorvi::platform {
namespace {

TEST(RouteInterfaceTest, LoopbackRouteLeavesByTheLoopbackInterface) {
  int index = 0;
  std::string name;
  ASSERT_TRUE(GetBestRouteInterface(0x7F000001, &index, &name));
  EXPECT_GT(index, 0);
  EXPECT_EQ(name, "lo");
  int type = 0;
  ASSERT_TRUE(GetInterfaceType(name, &type));
  EXPECT_EQ(type, kIfTypeLoopback);
}

TEST(RouteInterfaceTest, TypesFromSysfsEntries) {
  testing::TempDir root;
  struct Case {
    const char* name;
    const char* arphrd;
    const char* extra_dir;
    int want;
  } cases[] = {
      {"eth0", "1\n", nullptr, kIfTypeEthernet},      {"wlan0", "1\n", "wireless", kIfTypeWireless},
      {"wlp2s0", "1\n", "phy80211", kIfTypeWireless}, {"lo", "772\n", nullptr, kIfTypeLoopback},
      {"tun0", "65534\n", nullptr, kIfTypeOther},
  };
  // Each case gets a directory with a type file holding the ARPHRD number and, for wireless, a
  // marker directory; 65534 matches no mapped type, so it comes out as other.
  for (const Case& c : cases) {
    const std::string dir = root.File(c.name);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(testing::WriteFileBytes(dir + "/type", c.arphrd));
    if (c.extra_dir != nullptr) {
      ASSERT_EQ(mkdir((dir + "/" + c.extra_dir).c_str(), 0755), 0);
    }
    int type = -1;
    ASSERT_TRUE(GetInterfaceType(c.name, &type, root.path())) << c.name;
    EXPECT_EQ(type, c.want) << c.name;
  }
  int type = -1;
  EXPECT_FALSE(GetInterfaceType("missing", &type, root.path()));
  // A name that climbs out of the root and an empty name are refused, and type stays -1 through
  // all three failures.
  EXPECT_FALSE(GetInterfaceType("../etc", &type, root.path()));
  EXPECT_FALSE(GetInterfaceType("", &type, root.path()));
  EXPECT_EQ(type, -1);
}

// (An Ethernet interface's address is read in the DHCP peers test, inside its namespace.)
TEST(RouteInterfaceTest, OnlyEthernetLikeInterfacesHaveAHardwareAddress) {
  std::array<uint8_t, 6> got{9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(GetInterfaceHardwareAddress("lo", &got)) << "loopback is no Ethernet";
  EXPECT_FALSE(GetInterfaceHardwareAddress("zorvi-missing0", &got));
  EXPECT_FALSE(GetInterfaceHardwareAddress("", &got));
  // A 40-character name is longer than any Linux interface name can be.
  EXPECT_FALSE(GetInterfaceHardwareAddress(std::string(40, 'x'), &got));
  EXPECT_EQ(got, (std::array<uint8_t, 6>{9, 9, 9, 9, 9, 9})) << "nothing written on failure";
}

}  // namespace
}  // namespace zorvi::platform
