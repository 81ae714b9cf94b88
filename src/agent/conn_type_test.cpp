#include "agent/conn_type.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/connection_type.h"

namespace zorvi::agent {
namespace {

TEST(ConnTypeTest, InterfaceTypeTexts) {
  EXPECT_STREQ(InterfaceTypeText(6), "Ethernet");
  EXPECT_STREQ(InterfaceTypeText(26), "Ethernet");
  EXPECT_STREQ(InterfaceTypeText(71), "WiFi");
  for (int t : {0, 1, 24, 23, 243, -1}) EXPECT_STREQ(InterfaceTypeText(t), "Unknown") << t;
}

TEST(ConnTypeTest, PageTextIsWiFiEthernetOrDashes) {
  EXPECT_EQ(ConnTypeText("WiFi"), "WiFi");
  EXPECT_EQ(ConnTypeText("Ethernet"), "Ethernet");
  EXPECT_EQ(ConnTypeText("Unknown"), "--");
  EXPECT_EQ(ConnTypeText("wifi"), "--");
  EXPECT_EQ(ConnTypeText(""), "--");
}

TEST(ConnTypeTest, ProbeDropsThePortAndSetsTheEngineValue) {
#if defined(_WIN32)
  // Windows routes loopback through its loopback pseudo-interface, which is neither kind; Wine
  // routes it through the host's first interface (windows_platform_test.cpp), and the probe
  // then names that one's kind: a kind it can only have found with the port dropped.
  const std::string loopback = InterfaceTypeOf("127.0.0.1");
#else
  const std::string loopback = "Unknown";  // the loopback interface is neither kind
#endif
  engine::SetConnectionType("stale");
  ::testing::internal::CaptureStdout();
  InterfaceTypeProbe("127.0.0.1:8080");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "interfaceType:" + loopback + "\n");
  EXPECT_EQ(engine::GetConnectionType(), loopback);
  EXPECT_EQ(InterfaceTypeOf("0.0.0.0"), "Unknown") << "unresolvable";
}

}  // namespace
}  // namespace zorvi::agent
