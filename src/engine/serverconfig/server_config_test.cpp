/*
 * Checks that MakeServerConfig reads "host[:port]" text into a config with the fixed defaults,
 * that CopyServerConfig's copy keeps its own texts, that GetServerAddress prefers the host text
 * over the stored address, and that HasPlugin tests bits of the plugins mask.
 */
#include "engine/serverconfig/server_config.h"

#include <gtest/gtest.h>

#include "engine/engine_log.h"

namespace zorvi::engine {
namespace {

TEST(MakeServerConfigTest, Table) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
    uint32_t address;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 80, 0x7F000001},
      {"  127.0.0.2:8080", "127.0.0.2", 8080, 0x7F000002},
      {"127.0.0.1:", "127.0.0.1", 80, 0x7F000001},
      {"127.0.0.1:0", "127.0.0.1", 80, 0x7F000001},
      {"127.0.0.1:-4", "127.0.0.1", 80, 0x7F000001},
      {"127.0.0.1:70000", "127.0.0.1", 80, 0x7F000001},
      {"127.0.0.1: 81x", "127.0.0.1", 81, 0x7F000001},
      {"-", "", 80, 0},
      {"", "", 80, 0},
      {"   ", "", 80, 0},
      {nullptr, "", 80, 0},
  };
  for (const Case& c : cases) {
    ServerConfigPtr config = MakeServerConfig(c.text);
    ASSERT_NE(config, nullptr);
    // Streaming a null char pointer into the failure message is not valid, so null cases are
    // labelled by hand.
    const char* name = c.text != nullptr ? c.text : "(null)";
    EXPECT_EQ(config->host, c.host) << name;
    EXPECT_EQ(config->port, c.port) << name;
    EXPECT_EQ(config->address, c.address) << name;
    EXPECT_EQ(config->named, 1) << name;
    EXPECT_EQ(config->voip_max_pps, 10000) << name;
    EXPECT_EQ(config->version_letter, ' ') << name;
  }
}

TEST(ServerConfigTest, CopyOwnsItsTexts) {
  ServerConfigPtr a = MakeServerConfig("127.0.0.1:81");
  a->test_password = "secret";
  ServerConfigPtr b = CopyServerConfig(*a);
  // Changing the source after the copy shows that b holds its own host text, not one shared with
  // a.
  a->host = "changed";
  EXPECT_EQ(b->host, "127.0.0.1");
  EXPECT_EQ(b->test_password, "secret");
  FreeServerConfig(std::move(a));
}

TEST(ServerConfigTest, AddressResolvesAgainOrKeepsTheStoredOne) {
  ServerConfig config;
  config.host = "127.0.0.3";
  config.address = 5;
  // A non-empty host is resolved again, so the stored 5 is ignored; only an empty host falls back
  // to it.
  EXPECT_EQ(GetServerAddress(config), 0x7F000003u);
  config.host = "";
  EXPECT_EQ(GetServerAddress(config), 5u);
}

TEST(ServerConfigTest, PluginBits) {
  ServerConfig config;
  // Bits 8 and 9 are set, so kSpeed and kRoute must sit on those two bits and kVoip on neither.
  config.plugins = (1u << 9) | (1u << 8);
  EXPECT_TRUE(config.HasPlugin(ServerPlugin::kSpeed));
  EXPECT_TRUE(config.HasPlugin(ServerPlugin::kRoute));
  EXPECT_FALSE(config.HasPlugin(ServerPlugin::kVoip));
}

}  // namespace
}  // namespace zorvi::engine
