/*
 * Tests address parsing and formatting: the classic dotted forms accepted and refused, that
 * parsing stops at the end of the view, dotted output of host-order values, and the log text
 * CheckAddress writes for address 0.
 */
#include "engine/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "engine/engine_log.h"

namespace zorvi::engine {
namespace {

TEST(AddressTest, ParseDottedAddressClassicForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* dotted;
  } cases[] = {
      {"10.1", true, "10.0.0.1"},
      {"0x7f.1", true, "127.0.0.1"},
      {"1..2", true, "1.0.0.2"},
      {"", true, "0.0.0.0"},
      {"192.168.0.98", true, "192.168.0.98"},
      {"0177.0.0.1", true, "127.0.0.1"},
      {"0xFF.0xff.0XfF.0x1", true, "255.255.255.1"},
      {"1.16777215", true, "1.255.255.255"},
      {"1.2.65535", true, "1.2.255.255"},
      {"4294967295", true, "255.255.255.255"},
      {"1.2.3.", true, "1.2.3.0"},
      {"1.2.3.4 ", true, "1.2.3.4"},
      {"1.2.3.4\t\r\n", true, "1.2.3.4"},
      {"0", true, "0.0.0.0"},
      {"0x", true, "0.0.0.0"},
      {"1.2.3.256", false, nullptr},
      {"1.2.3.4x", false, nullptr},
      {"1.2.3.4 x", false, nullptr},
      {" 1.2.3.4", false, nullptr},
      {"1.2.3.4.5", false, nullptr},
      {"256.1", false, nullptr},
      {"1.16777216", false, nullptr},
      {"1.2.65536", false, nullptr},
      {"4294967296", false, nullptr},
      {"08.1.1.1", false, nullptr},
      {"0x1g", false, nullptr},
      {"99999999999999999999999", false, nullptr},
      {"-1", false, nullptr},
      {"a.b.c.d", false, nullptr},
  };
  for (const Case& c : cases) {
    // out starts at a marker value, so failing cases can show it was left untouched.
    uint32_t out = 0xDEADBEEF;
    EXPECT_EQ(ParseDottedAddress(c.text, &out), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      // ntohl turns the network-order result back into host order for IpToText.
      EXPECT_EQ(IpToText(ntohl(out)), c.dotted) << c.text;
    } else {
      EXPECT_EQ(out, 0xDEADBEEFu) << c.text;
    }
  }
}

TEST(AddressTest, ParseStopsAtTheViewEnd) {
  // The view ends before the trailing garbage; nothing beyond it is read.
  std::string_view text("10.0.0.1garbage", 8);
  uint32_t out = 0;
  ASSERT_TRUE(ParseDottedAddress(text, &out));
  EXPECT_EQ(IpToText(ntohl(out)), "10.0.0.1");
}

TEST(AddressTest, IpToTextAndCheckAddress) {
  EXPECT_EQ(IpToText(0x7F000001), "127.0.0.1");
  EXPECT_EQ(IpToText(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(IpToText(0), "0.0.0.0");

  // The accepted address logs nothing, so LogGetText does not return 0 yet. After CheckAddress(0)
  // it returns 0 along with the logged line.
  ASSERT_EQ(LogInit(4096), 0);
  EXPECT_TRUE(CheckAddress(0x0A000001));
  std::string text;
  EXPECT_EQ(LogGetText(&text), -7);
  EXPECT_FALSE(CheckAddress(0));
  ASSERT_EQ(LogGetText(&text), 0);
  EXPECT_EQ(text, "Invalid IP address 0.0.0.0\n");
}

}  // namespace
}  // namespace zorvi::engine
