/*
 * Checks ReadSpeedParams, EngineBufferSize and SpeedAuditHeader. It covers the defaults when keys
 * are missing or empty, the refusal of each numeric key for bad text or an out-of-range value with
 * that key reported, how given buffer sizes map to engine values, and the exact audit header text.
 */
#include "agent/wrappers/speed_params.h"

#include <gtest/gtest.h>

#include "engine/speed/speed_engine.h"

namespace zorvi::agent::wrappers {
namespace {

TEST(SpeedParamsTest, DefaultsAndValues) {
  SpeedParams p;
  std::string bad;
  // The message carries none of the keys the reader looks for, so every field must come out as its
  // default.
  ASSERT_TRUE(ReadSpeedParams("!!010100000012020000testtype=speed", "2", &p, &bad));
  EXPECT_EQ(p.test_time, 8000);
  EXPECT_FALSE(p.recv_buffer_given);
  EXPECT_FALSE(p.send_buffer_given);
  EXPECT_EQ(EngineBufferSize(p.recv_buffer, p.recv_buffer_given), engine::kSpeedKernelBuffer)
      << "a page that gives no size leaves the buffer to the kernel";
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
  // " 2000" checks that a leading blank is accepted. The empty "numusockets=" checks that the
  // passed default "1" is used.
  ASSERT_TRUE(ReadSpeedParams("testtime= 2000&numusockets=&doupload=no&dodownload=Yes&groupid=-7",
                              "1", &e, &bad));
  EXPECT_EQ(e.test_time, 2000);
  EXPECT_EQ(e.up_sessions, 1) << "an empty value takes the default";
  EXPECT_FALSE(e.do_upload);
  // "Yes" is not the exact text "yes", so download is switched off.
  EXPECT_FALSE(e.do_download) << "only exactly \"yes\"";
  EXPECT_EQ(e.group_id, -7);
}

// The range cases sit one step past each bound: 600001 is kMaxTestTimeMs + 1, 67108865 is 64 MiB +
// 1, -2147483649 is below INT32_MIN, 2147483648 is above INT32_MAX, and 65 is kMaxSessions + 1.
// "--1" has no digits after its sign.
TEST(SpeedParamsTest, RefusedValues) {
  struct Case {
    const char* params;
    const char* key;
  } cases[] = {
      {"testtime=abc", "testtime"},       {"testtime=600001", "testtime"},
      {"testtime=-5", "testtime"},        {"recbuff=99999999999", "recbuff"},
      {"sendbuff=67108865", "sendbuff"},  {"rttnumtests1=1000", "rttnumtests1"},
      {"recbuff=-2147483649", "recbuff"}, {"sendbuff=k", "sendbuff"},
      {"rttnumtests2=x", "rttnumtests2"}, {"rttnumtests=-1", "rttnumtests"},
      {"numsockets=65", "numsockets"},    {"numusockets=two", "numusockets"},
      {"testid=2147483648", "testid"},    {"groupid=--1", "groupid"},
  };
  // Each case starts from a fresh SpeedParams and a fresh key, so one case's result cannot leak
  // into the next.
  for (const Case& c : cases) {
    SpeedParams p;
    std::string bad;
    // The test's default of "2" for "numusockets" matches what the speed test passes.
    EXPECT_FALSE(ReadSpeedParams(c.params, "2", &p, &bad)) << c.params;
    EXPECT_EQ(bad, c.key) << c.params;
  }
}

// A size the page gives is honoured; one ≤ 0 means 65535 (the engine reads 0 so), and is no
// invalid parameter.
TEST(SpeedParamsTest, BufferSizesThePageGivesAreHonoured) {
  // receive and send hold the engine values expected after EngineBufferSize, not the raw page
  // values.
  struct Case {
    const char* params;
    int32_t receive, send;
  } cases[] = {
      {"recbuff=1048576&sendbuff=4096", 1048576, 4096},
      {"recbuff=0&sendbuff=-1", 0, 0},
      {"recbuff=-2147483648", 0, engine::kSpeedKernelBuffer},
      {"sendbuff=67108864", engine::kSpeedKernelBuffer, 67108864},
      {"recbuff=&sendbuff=", engine::kSpeedKernelBuffer, engine::kSpeedKernelBuffer},
  };
  // INT32_MIN and the exact 64 MiB bound are both accepted. A buffer key left empty counts as not
  // given and yields kSpeedKernelBuffer.
  for (const Case& c : cases) {
    SpeedParams p;
    std::string bad;
    ASSERT_TRUE(ReadSpeedParams(c.params, "2", &p, &bad)) << c.params << ": " << bad;
    EXPECT_EQ(EngineBufferSize(p.recv_buffer, p.recv_buffer_given), c.receive) << c.params;
    EXPECT_EQ(EngineBufferSize(p.send_buffer, p.send_buffer_given), c.send) << c.params;
  }
}

// A default SpeedParams has both given flags false, so both buffers print "auto".
TEST(SpeedParamsTest, AuditHeader) {
  SpeedParams p;
  EXPECT_EQ(SpeedAuditHeader(p, 546),
            "\nSpeed Test Audit\n----------------\nZorvi Version: 546\nDuration: 8000ms\n"
            "Receive Buffer: auto\nSend Buffer: auto\nUp Test Type: socket\n"
            "Down Test Type: socket\nApp or Cap: app (app = application, end = capacity)\n"
            "Down Sessions: 2\nUp Sessions: 2\nRTT Before: 3\nRTT After Down: 2\n"
            "RTT After Up: 3\n----------------\n\n");
  SpeedParams given;
  std::string bad;
  // A given -1 prints as -1 in the header, although the engine is handed 0 for it.
  ASSERT_TRUE(ReadSpeedParams("recbuff=-1&sendbuff=65535", "2", &given, &bad));
  EXPECT_NE(SpeedAuditHeader(given, 546).find("Receive Buffer: -1\nSend Buffer: 65535\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zorvi::agent::wrappers
