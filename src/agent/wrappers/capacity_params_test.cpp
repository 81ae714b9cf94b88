/*
 * Pins how ReadCapacityParams fills CapacityParams from the page's query text: its defaults, its
 * unit scaling and the key it reports when it refuses a value. It also pins the exact text of
 * CapacityAuditHeader and CapacityCycleFields. Each case builds a fresh CapacityParams and error
 * string, so no state carries between cases.
 */
#include "agent/wrappers/capacity_params.h"

#include <gtest/gtest.h>

namespace zorvi::agent::wrappers {
namespace {

TEST(CapacityParamsTest, Defaults) {
  CapacityParams p;
  std::string bad;
  // A message that names only the test type leaves every field at its default. The initial rates
  // of 12000 Kbps equal 1500 kilobytes per second times 8, the scaling the next test checks.
  ASSERT_TRUE(ReadCapacityParams("!!000000000012000000testtype=capacity", &p, &bad));
  EXPECT_EQ(p.packet_size, 1000);
  EXPECT_EQ(p.initial_down_kbps, 12000);
  EXPECT_EQ(p.initial_up_kbps, 12000);
  EXPECT_EQ(p.max_down_rate, 6000);
  EXPECT_EQ(p.max_up_rate, 6000);
  EXPECT_EQ(p.confirmations, 2);
  EXPECT_EQ(p.loss_wait_ms, 1000);
  EXPECT_EQ(p.significant_loss, 500);
  EXPECT_EQ(p.no_loss, 100);
  EXPECT_EQ(p.test_spec_id, -7);
  EXPECT_EQ(p.group_id, -1);
  EXPECT_TRUE(p.do_download);
  EXPECT_TRUE(p.do_upload);
}

TEST(CapacityParamsTest, ValuesAndTheirScaling) {
  CapacityParams p;
  std::string bad;
  ASSERT_TRUE(ReadCapacityParams(
      "udppacketsize=1200&udpinitialbandwidth=1500&udpinitialubandwidth=100&udpmaxbandwidth=0"
      "&udpmaxubandwidth=12500&confirmations=3&losswait=250&significantloss=7&noloss=0"
      "&testid=12&groupid=44&dodownload=no&doupload=YES",
      &p, &bad));
  EXPECT_EQ(p.packet_size, 1200);
  EXPECT_EQ(p.initial_down_kbps, 12000) << "1500 kilobytes per second start at 12000 Kbps";
  // The upstream start of 100 scales the same way (100 × 8 = 800 Kbps), while the maximum rates
  // come back exactly as given, 0 and 12500.
  EXPECT_EQ(p.initial_up_kbps, 800);
  EXPECT_EQ(p.max_down_rate, 0);
  EXPECT_EQ(p.max_up_rate, 12500);
  EXPECT_EQ(p.confirmations, 3);
  EXPECT_EQ(p.loss_wait_ms, 250);
  // Loss thresholds are multiplied by 100, so significantloss 7 becomes 700.
  EXPECT_EQ(p.significant_loss, 700);
  EXPECT_EQ(p.no_loss, 10) << "no loss given as 0 is 0.10 %";
  EXPECT_EQ(p.test_spec_id, 12);
  EXPECT_EQ(p.group_id, 44);
  EXPECT_FALSE(p.do_download);
  EXPECT_FALSE(p.do_upload) << "only exactly \"yes\" counts";
}

TEST(CapacityParamsTest, RefusedValuesNameTheirKey) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"udppacketsize=abc", "udppacketsize"},
      {"udppacketsize=45", "udppacketsize"},
      {"udppacketsize=1991", "udppacketsize"},
      {"udpinitialbandwidth=0", "udpinitialbandwidth"},
      {"udpinitialubandwidth=99999999999", "udpinitialubandwidth"},
      {"udpmaxbandwidth=-1", "udpmaxbandwidth"},
      {"udpmaxubandwidth=x1", "udpmaxubandwidth"},
      {"confirmations=0", "confirmations"},
      {"confirmations=21", "confirmations"},
      {"losswait=60001", "losswait"},
      {"significantloss=101", "significantloss"},
      {"noloss=-1", "noloss"},
      {"testid=2147483648", "testid"},
      {"groupid=g", "groupid"},
  };
  // Each case is either not a number or just past a limit. Packet sizes 45 and 1991 lie outside
  // the accepted 1000 and 1200, confirmations 0 and 21 lie outside 2 and 3, and testid 2147483648
  // is one above the int32 maximum. The refused key must come back in bad.
  for (const auto& c : cases) {
    CapacityParams p;
    std::string bad;
    EXPECT_FALSE(ReadCapacityParams(c.text, &p, &bad)) << c.text;
    EXPECT_EQ(bad, c.key) << c.text;
  }
}

TEST(CapacityParamsTest, AuditHeader) {
  EXPECT_EQ(CapacityAuditHeader(546),
            "\nCapacity Test Audit\n----------------\nZorvi Version: 546\n----------------\n\n");
}

TEST(CapacityParamsTest, CycleFields) {
  // Loss 250 prints as 2.50, and each packet rate is the rate over packet size × 8: 12000000 /
  // 8000 = 1500 and 11520000 / 8000 = 1440.
  EXPECT_EQ(CapacityCycleFields(3, 12000000, 11520000, 250, 1000),
            "&tc=3&tbw=12000000&abw=11520000&ls=2.50&tpktps=1500&apktps=1440");
  // An unmeasured rate of -1 passes through as abw=-1 and its packet rate prints as -0, while loss
  // 10000 prints as 100.00.
  EXPECT_EQ(CapacityCycleFields(1, 800000, -1, 10000, 1000),
            "&tc=1&tbw=800000&abw=-1&ls=100.00&tpktps=100&apktps=-0");
}

}  // namespace
}  // namespace zorvi::agent::wrappers
