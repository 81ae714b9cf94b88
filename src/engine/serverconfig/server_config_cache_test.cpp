// GetServerConfig against a loopback responder, with the cache's 60 s on a fake clock.
#include "engine/serverconfig/server_config_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_log.h"
#include "testing/fake_clock.h"
#include "testing/http/http_test_support.h"

namespace zorvi::engine {
namespace {

using testing::HttpAnswer;
using testing::PathHttpServer;

// A small configuration: two pkz ports, a version, two plugins and a capacity port, with no voip
// lines, so voip_max_pps stays at its default.
constexpr const char* kBody =
    "pkz.download.port=5001\npkz.upload.port=5002\npkz.version=10.2b\n"
    "pkz.plugins=speed,route\ncapacity.port=5070\n";

class ServerConfigCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LogInit(1 << 20), 0);
    testing::UseNoProxy();
    // The cache is process-wide, so each test starts and ends with it empty; an entry left by one
    // test would otherwise answer the next without any request.
    ClearServerConfigCache();
    // The responder paths begin with '/', while kConfigPath and kAcmPath do not; the request lines
    // checked below show that all three arrive with a leading '/'.
    server_.AnswerAlways("/plimsek/PlimsekServer/pkz", HttpAnswer("200 OK", kBody));
    // 50 characters, so the cap at kTestPasswordMax (40) shows in the result.
    server_.AnswerAlways("/plimsek/PlimsekServer/rtapass",
                         HttpAnswer("200 OK", std::string(50, 'p')));
    server_.AnswerAlways("/plimsek/PlimsekServer/acmcaps", HttpAnswer("200 OK", "acmver=1f\n"));
  }
  void TearDown() override { ClearServerConfigCache(); }

  static bool Logged(const std::string& s) {
    return testing::EngineLogText().find(s) != std::string::npos;
  }

  zorvi::testing::ScopedFakeClock clock_;
  PathHttpServer server_;
};

TEST_F(ServerConfigCacheTest, FetchesConfigurationPasswordAndCapabilities) {
  ServerConfigPtr config = MakeServerConfig(server_.host_text().c_str());
  ASSERT_TRUE(GetServerConfig(config.get()));
  // One request per path, in the order configuration, password, capabilities.
  ASSERT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(server_.requests()[0].rfind("GET /plimsek/PlimsekServer/pkz HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(server_.requests()[1].rfind("GET /plimsek/PlimsekServer/rtapass HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(server_.requests()[2].rfind("GET /plimsek/PlimsekServer/acmcaps HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(config->download_port, 5001);
  EXPECT_EQ(config->upload_port, 5002);
  EXPECT_EQ(config->capacity_port, 5070);
  EXPECT_EQ(config->version_major, 10);
  EXPECT_EQ(config->version_letter, 'b');
  // speed is bit 9 and route is bit 8.
  EXPECT_EQ(config->plugins, (1u << 9) | (1u << 8));
  EXPECT_EQ(config->voip_max_pps, 10000);
  EXPECT_EQ(config->test_password, std::string(40, 'p'));
  EXPECT_EQ(config->acm_version, 0x1Fu);
  EXPECT_EQ(config->address, 0x7F000001u);
  EXPECT_EQ(config->cached_at, clock_->NowMs());
  EXPECT_EQ(ServerConfigCacheSize(), 1u);
}

TEST_F(ServerConfigCacheTest, SecondFetchWithin60sMakesNoRequestAfter60sItDoes) {
  ServerConfigPtr first = MakeServerConfig(server_.host_text().c_str());
  ASSERT_TRUE(GetServerConfig(first.get()));
  ASSERT_EQ(server_.requests().size(), 3u);

  // One millisecond short of expiry, the entry still matches.
  clock_->Advance(kServerConfigCacheMs - 1);
  ServerConfigPtr second = MakeServerConfig(server_.host_text().c_str());
  second->named = 7;  // the record keeps its own host, address and named flag
  ASSERT_TRUE(GetServerConfig(second.get()));
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(second->download_port, 5001);
  EXPECT_EQ(second->test_password, std::string(40, 'p'));
  EXPECT_EQ(second->named, 7);
  // host holds only the text before ':', because MakeServerConfig split the port off.
  EXPECT_EQ(second->host, server_.host_text().substr(0, server_.host_text().find(':')));

  // The entry is now exactly kServerConfigCacheMs old, so LookUp erases it and the fetch goes to
  // the server again.
  clock_->Advance(1);
  ServerConfigPtr third = MakeServerConfig(server_.host_text().c_str());
  ASSERT_TRUE(GetServerConfig(third.get()));
  EXPECT_EQ(server_.requests().size(), 6u);
  EXPECT_EQ(ServerConfigCacheSize(), 1u) << "the expired entry went on the way";
}

TEST_F(ServerConfigCacheTest, AnotherPortIsAnotherServer) {
  ServerConfigPtr config = MakeServerConfig(server_.host_text().c_str());
  ASSERT_TRUE(GetServerConfig(config.get()));
  // Same host but another port: the cache key includes the port, so the cached entry is not used
  // and the real request fails.
  ServerConfigPtr other = MakeServerConfig("127.0.0.1:1");
  EXPECT_FALSE(GetServerConfig(other.get()));  // nobody listens there
  // Only requests the responder received are counted, so the failed attempt on port 1 adds none.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ServerConfigCacheTest, ConfigurationNotAnswered200) {
  server_.AnswerAlways("/plimsek/PlimsekServer/pkz", HttpAnswer("404 Not Found", "x"));
  ServerConfigPtr config = MakeServerConfig(server_.host_text().c_str());
  EXPECT_FALSE(GetServerConfig(config.get()));
  // A failed configuration request stops the fetch before the password and capabilities requests.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(Logged("Failed to get server config. Result Code: 404.\n"));
  EXPECT_EQ(ServerConfigCacheSize(), 0u);
}

TEST_F(ServerConfigCacheTest, PasswordNotAnswered200StillAsksForCapabilities) {
  server_.AnswerAlways("/plimsek/PlimsekServer/rtapass", HttpAnswer("500 Oops", ""));
  ServerConfigPtr config = MakeServerConfig(server_.host_text().c_str());
  EXPECT_FALSE(GetServerConfig(config.get()));
  // All three requests are still made, because the password status is checked only after the
  // capabilities request.
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_TRUE(Logged("Failed to get server config. Result Code: 500.\n"));
  EXPECT_EQ(ServerConfigCacheSize(), 0u);
}

TEST_F(ServerConfigCacheTest, CapabilitiesStatusDoesNotMatter) {
  server_.AnswerAlways("/plimsek/PlimsekServer/acmcaps", HttpAnswer("404 Not Found", "acmver=5"));
  ServerConfigPtr config = MakeServerConfig(server_.host_text().c_str());
  // The 404 body "acmver=5" does not reach acm_version; the 0 expected below comes from the reset
  // in GetServerConfig, not from this stale 9.
  config->acm_version = 9;
  EXPECT_TRUE(GetServerConfig(config.get()));
  EXPECT_EQ(config->acm_version, 0u);
}

TEST_F(ServerConfigCacheTest, ConfigurationWithoutContentLengthLeavesThePortsAt0) {
  // A raw answer with no Content-Length header: the fetch still counts as 200, but no body is
  // parsed, so the ports stay 0.
  server_.AnswerAlways("/plimsek/PlimsekServer/pkz",
                       std::string("HTTP/1.1 200 OK\r\n\r\n") + kBody);
  ServerConfigPtr config = MakeServerConfig(server_.host_text().c_str());
  EXPECT_TRUE(GetServerConfig(config.get()));
  EXPECT_EQ(config->download_port, 0);
  EXPECT_EQ(config->capacity_port, 0);
}

TEST_F(ServerConfigCacheTest, ServerTextOfADashOrNothingFails) {
  // Both texts leave host empty, so the fetch fails without reaching the responder and logs status
  // 0.
  for (const char* text : {"-", ""}) {
    ServerConfigPtr config = MakeServerConfig(text);
    EXPECT_FALSE(GetServerConfig(config.get())) << text;
  }
  EXPECT_TRUE(
      Logged("Failed to get server config. Result Code: 0. ** No response from server **\n"));
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace zorvi::engine
