/*
 * Table tests for the configuration parsers: a full body covering every section, version and
 * plugin-list edge cases, the per-parse defaults for VoIP packets per second and plugin bits,
 * values that must leave their fields untouched, and acmver lines.
 */
#include "engine/serverconfig/server_config_parser.h"

#include <gtest/gtest.h>

namespace zorvi::engine {
namespace {

TEST(ServerConfigParserTest, FullBody) {
  ServerConfig c;
  // The mixed case and blanks of the upload line test the case-insensitive prefix and the blank
  // skipping; \r\n endings read like \n, and the last two lines match no section.
  ParseServerConfigBody(
      "pkz.download.port=5001\r\n"
      "PKZ.Upload.Port=   5002\r\n"
      "pkz.version=10.2b\n"
      "pkz.xfer=25000000000\n"
      "pkz.clientip=10.20.30.40\n"
      "pkz.plugins=speed,capacity,voip,act\n"
      "voip.port=5060\n"
      "voip.uploadport=5061\n"
      "voip.sipport=5062\n"
      "voip.maxpps=2000\n"
      "capacity.port=5070\n"
      "capacity.maxbw=100000\n"
      "capacity.maxpps=8000\n"
      "capacity.maxxfer=50000000\n"
      "video.port=554\n"
      "other.key=1\n"
      "garbage line without equals\n",
      &c);
  EXPECT_EQ(c.download_port, 5001);
  EXPECT_EQ(c.upload_port, 5002);
  EXPECT_EQ(c.version_major, 10);
  EXPECT_EQ(c.version_minor, 2);
  EXPECT_EQ(c.version_letter, 'b');
  EXPECT_EQ(c.transfer_limit, 25000000000LL) << "beyond 32 bits";
  EXPECT_EQ(c.client_address, 0x0A141E28u);
  // clientip also sets the process-wide last client address.
  EXPECT_EQ(GetLastClientAddress(), 0x0A141E28u);
  // speed is bit 9, capacity 3, voip 11 and act 14.
  EXPECT_EQ(c.plugins, (1u << 9) | (1u << 3) | (1u << 11) | (1u << 14));
  EXPECT_EQ(c.voip_port, 5060);
  EXPECT_EQ(c.voip_upload_port, 5061);
  EXPECT_EQ(c.sip_port, 5062);
  EXPECT_EQ(c.voip_max_pps, 2000);
  EXPECT_EQ(c.capacity_port, 5070);
  EXPECT_EQ(c.capacity_max_bandwidth, 100000);
  EXPECT_EQ(c.capacity_max_pps, 8000);
  EXPECT_EQ(c.capacity_max_transfer, 50000000);
  EXPECT_EQ(c.video_port, 554);
}

TEST(ServerConfigParserTest, VersionTable) {
  struct Case {
    const char* text;
    int major, minor;
    char letter;
  } cases[] = {
      {"10.2b", 10, 2, 'b'}, {"9", 9, 0, ' '}, {"3.14", 3, 14, ' '},   {"4.x", 4, 0, 'x'},
      {"abc", 0, 0, ' '},    {"", 0, 0, ' '},  {"99999.1", 0, 1, ' '},
  };
  // "99999.1" has a major outside the int16 range, so ToShort makes it 0 while the minor still
  // reads 1.
  for (const Case& k : cases) {
    ServerConfig c;
    // Non-default starting values show that ParseVersionText resets every field.
    c.version_major = 7;
    c.version_letter = 'z';
    ParseVersionText(k.text, &c);
    EXPECT_EQ(c.version_major, k.major) << k.text;
    EXPECT_EQ(c.version_minor, k.minor) << k.text;
    EXPECT_EQ(c.version_letter, k.letter) << k.text;
  }
}

TEST(ServerConfigParserTest, PluginTable) {
  // Exact names only: case and a leading blank matter, and ",," adds nothing.
  const std::pair<const char*, uint32_t> cases[] = {
      {"speed,route,unknown", (1u << 9) | (1u << 8)},
      {"Speed", 0},
      {"", 0},
      {"dnsns,web", 1u | (1u << 18)},
      {"speed,,speed", 1u << 9},
      {" speed", 0},
  };
  for (const auto& [list, bits] : cases) EXPECT_EQ(PluginBits(list), bits) << list;
}

TEST(ServerConfigParserTest, EveryParseStartsFromTheDefaultsForPpsAndPlugins) {
  ServerConfig c;
  ParseServerConfigBody("voip.maxpps=500\npkz.plugins=voip\n", &c);
  EXPECT_EQ(c.voip_max_pps, 500);
  EXPECT_EQ(c.plugins, 1u << 11);
  // A second parse with neither line resets both fields to their defaults.
  ParseServerConfigBody("pkz.download.port=1\n", &c);
  EXPECT_EQ(c.voip_max_pps, 10000);
  EXPECT_EQ(c.plugins, 0u);
}

TEST(ServerConfigParserTest, UnusableValuesLeaveTheirFields) {
  ServerConfig c;
  c.download_port = 11;
  c.transfer_limit = 12;
  c.client_address = 13;
  // 99999 is too large for a port, abc is no number, 256 is no address octet and -1 is below 0, so
  // none of these changes its field.
  ParseServerConfigBody(
      "pkz.download.port=99999\npkz.xfer=abc\npkz.clientip=1.2.3.256\nvoip.port=-1\n", &c);
  EXPECT_EQ(c.download_port, 11);
  EXPECT_EQ(c.transfer_limit, 12);
  EXPECT_EQ(c.client_address, 13u);
  EXPECT_EQ(c.voip_port, 0);
}

TEST(ServerConfigParserTest, AcmVersion) {
  // Case-sensitive and anchored at the line start, so uppercase, a leading blank or a non-hex
  // value gives 0.
  const std::pair<const char*, uint32_t> cases[] = {
      {"acmver=1A2b\n", 0x1A2B}, {"name=x\r\nacmver=ff\r\n", 0xFF},
      {"ACMVER=ff\n", 0},        {" acmver=ff\n", 0},
      {"acmver=zz\n", 0},
  };
  for (const auto& [body, version] : cases) {
    ServerConfig c;
    ParseAcmBody(body, &c);
    EXPECT_EQ(c.acm_version, version) << body;
  }
}

}  // namespace
}  // namespace zorvi::engine
