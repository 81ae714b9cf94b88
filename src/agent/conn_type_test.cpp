#include "agent/conn_type.h"

#include <gtest/gtest.h>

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
  engine::SetConnectionType("stale");
  ::testing::internal::CaptureStdout();
  InterfaceTypeProbe("127.0.0.1:8080");  // the loopback interface is neither kind
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "interfaceType:Unknown\n");
  EXPECT_EQ(engine::GetConnectionType(), "Unknown");
  EXPECT_EQ(InterfaceTypeOf("0.0.0.0"), "Unknown") << "unresolvable";
}

}  // namespace
}  // namespace zorvi::agent
