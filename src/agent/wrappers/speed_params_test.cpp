#include "agent/wrappers/speed_params.h"

#include <gtest/gtest.h>

namespace zorvi::agent::wrappers {
namespace {

TEST(SpeedParamsTest, DefaultsAndValues) {
  SpeedParams p;
  std::string bad;
  ASSERT_TRUE(ReadSpeedParams("!!010100000012020000testtype=speed", "2", &p, &bad));
  EXPECT_EQ(p.test_time, 8000);
  EXPECT_EQ(p.recv_buffer, 65535);
  EXPECT_EQ(p.rtt_before, 3);
  EXPECT_EQ(p.rtt_after_down, 2);
  EXPECT_EQ(p.rtt_after_up, 3);
  EXPECT_EQ(p.down_sessions, 2);
  EXPECT_EQ(p.up_sessions, 2);
  EXPECT_EQ(p.test_spec_id, -2);
  EXPECT_EQ(p.group_id, -1);
  EXPECT_TRUE(p.do_download);
  EXPECT_TRUE(p.do_upload);
  EXPECT_EQ(p.display_speed, "app");

  SpeedParams e;
  ASSERT_TRUE(ReadSpeedParams("testtime= 2000&numusockets=&doupload=no&dodownload=Yes&groupid=-7",
                              "1", &e, &bad));
  EXPECT_EQ(e.test_time, 2000);
  EXPECT_EQ(e.up_sessions, 1) << "an empty value takes the default";
  EXPECT_FALSE(e.do_upload);
  EXPECT_FALSE(e.do_download) << "only exactly \"yes\"";
  EXPECT_EQ(e.group_id, -7);
}

TEST(SpeedParamsTest, RefusedValues) {
  struct Case {
    const char* params;
    const char* key;
  } cases[] = {
      {"testtime=abc", "testtime"},       {"testtime=600001", "testtime"},
      {"testtime=-5", "testtime"},        {"recbuff=99999999999", "recbuff"},
      {"sendbuff=-1", "sendbuff"},        {"rttnumtests1=1000", "rttnumtests1"},
      {"rttnumtests2=x", "rttnumtests2"}, {"rttnumtests=-1", "rttnumtests"},
      {"numsockets=65", "numsockets"},    {"numusockets=two", "numusockets"},
      {"testid=2147483648", "testid"},    {"groupid=--1", "groupid"},
  };
  for (const Case& c : cases) {
    SpeedParams p;
    std::string bad;
    EXPECT_FALSE(ReadSpeedParams(c.params, "2", &p, &bad)) << c.params;
    EXPECT_EQ(bad, c.key) << c.params;
  }
}

TEST(SpeedParamsTest, AuditHeader) {
  SpeedParams p;
  EXPECT_EQ(SpeedAuditHeader(p, 546),
            "\nSpeed Test Audit\n----------------\nZorvi Version: 546\nDuration: 8000ms\n"
            "Receive Buffer: 65535\nSend Buffer: 65535\nUp Test Type: socket\n"
            "Down Test Type: socket\nApp or Cap: app (app = application, end = capacity)\n"
            "Down Sessions: 2\nUp Sessions: 2\nRTT Before: 3\nRTT After Down: 2\n"
            "RTT After Up: 3\n----------------\n\n");
}

}  // namespace
}  // namespace zorvi::agent::wrappers
