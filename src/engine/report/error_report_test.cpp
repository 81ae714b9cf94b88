/*
 * Checks the error report's first group against a golden for each table row and the numbers around
 * them, and checks where the server text goes. It also runs a full post through a local HTTP
 * server, whose captured body must start with that group followed by the console section. Expected
 * error codes are written as decimal text, so the plugin × 65536 arithmetic is checked exactly as
 * it appears in the body.
 */
#include "engine/report/error_report.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/report/console_section.h"
#include "engine/serverconfig/server_config_cache.h"
#include "testing/report_test_util.h"

namespace zorvi::engine {
namespace {

// One row of the golden table; code_value is the decimal text expected in the error.code field.
struct ErrorCase {
  int plugin;
  int code;
  const char* type;
  const char* id;
  const char* code_value;
  const char* desc;
};

TEST(ErrorReportTest, HeadForEveryPluginRow) {
  // Covers each row's described codes and codes just past them, unnamed indices between rows,
  // numbers above 17 and around 0x1000, a code with high bits set, and a negative plugin.
  const ErrorCase cases[] = {
      {0, 0, "GeneralError", "ACT", "0", "-"},
      {0, 1, "GeneralError", "ACT", "1", "-"},
      {1, 1, "Plugin", "voip", "65537", "VoIP: Could not connect to VoIP port"},
      {1, 2, "Plugin", "voip", "65538", "-"},
      {2, 1, "Plugin", "speed", "131073", "Speed: Could not connect to speed port"},
      {3, 1, "Plugin", "route", "196609", "-"},
      {3, 2, "Plugin", "route", "196610", "Route: DNS lookup failed"},
      {3, 3, "Plugin", "route", "196611", "Route: Failed to create raw socket"},
      {4, 1, "Plugin", "video", "262145",
       "Video: The test could not be completed - is a firewall blocking the port?"},
      {4, 2, "Plugin", "video", "262146",
       "Video: Unable to set up the RTSP connection. Is a firewall or proxy server interfering "
       "with this connection?"},
      {4, 3, "Plugin", "video", "262147",
       "Video: Unable to obtain an audio or video channel. Is a firewall or proxy server "
       "interfering with this connection?"},
      {4, 4, "Plugin", "video", "262148",
       "Video: Unable to action the PLAY request. Is a firewall or proxy server interfering with "
       "this connection?"},
      {4, 5, "Plugin", "video", "262149",
       "Video: Video testing is currently disabled by the server"},
      {4, 6, "Plugin", "video", "262150", "-"},
      {5, 1, "Plugin", "iptv", "327681", "-"},
      {6, 1, "Plugin", "", "393217", "-"},
      {7, 1, "Plugin", "capacity", "458753", "Capacity: Could not connect to capacity port"},
      {7, 2, "Plugin", "capacity", "458754",
       "Capacity: Testing server bandwidth limit setting has been reached"},
      {8, 0, "Plugin", "", "524288", "-"},
      {11, 1, "Plugin", "", "720897", "-"},
      {12, 1, "Plugin", "firewall", "786433", "-"},
      {13, 1, "Plugin", "", "851969", "-"},
      {16, 1, "Plugin", "", "1048577", "-"},
      {17, 1, "Plugin", "dhcp", "1114113",
       "DHCP: Failed to bind to DHCP client port. May require admin privileges"},
      {17, 2, "Plugin", "dhcp", "1114114",
       "DHCP: Failed to bind to DHCP client port. Another program holds it"},
      {18, 1, "Plugin", "-", "1179649", "-"},
      {0xFFF, 1, "Plugin", "-", "268369921", "-"},
      {0x1000, 1, "Plugin", "ping", "268435457", "Ping: DNS lookup failed"},
      {0x1000, 2, "Plugin", "ping", "268435458", "Ping: Failed to create raw socket"},
      {0x1001, 1, "Plugin", "-", "268500993", "-"},
      {1, 65537, "Plugin", "voip", "65537", "-"},
      {-1, 1, "Plugin", "-", "4294901761", "-"},
  };
  for (const ErrorCase& c : cases) {
    // There is no testto field here because the server text passed below is null.
    const std::string expected =
        std::string("plugin=error&src=act&testspecid=0&sid=rta.&error.source=Varnaquil") +
        "&error.type=" + c.type + "&error.id=" + c.id + "&error.code=" + c.code_value +
        "&error.desc=" + c.desc + "&detail.console=";
    // The sid is passed in, so the golden does not depend on the configured agent identity.
    EXPECT_EQ(BuildErrorReportHead(c.plugin, c.code, nullptr, "rta."), expected)
        << c.plugin << "/" << c.code;
  }
}

// 17 × 65536 + 1 gives the 1114113 in the golden.
TEST(ErrorReportTest, ServerTextGoesAfterTheSid) {
  EXPECT_EQ(BuildErrorReportHead(17, 1, "DHCPServer", "s"),
            "plugin=error&src=act&testspecid=0&sid=s&testto=DHCPServer&error.source=Varnaquil"
            "&error.type=Plugin&error.id=dhcp&error.code=1114113&error.desc=DHCP: Failed to bind "
            "to DHCP client port. May require admin privileges&detail.console=");
}

TEST(ErrorReportTest, PostedBodyEndsWithTheConsoleSections) {
  // Report state and the configuration cache are shared across tests, so both are reset before the
  // post.
  testing::FreshReportState();
  ClearServerConfigCache();
  // Written before the post, so the engine-log section has text to carry.
  LogWrite("voip failed\n");
  ScopedReportEnvironment env({[] { return std::string("Jan 02 2026 03:04:05"); },
                               [] { return std::string("Linux 6.1.0"); }});
  testing::PathHttpServer server;
  server.AnswerServerConfig();
  // The answer holds a pkzid, but no report_id is passed below, so it is not read.
  server.Answer("/plimsek/PlimsekServer/report", testing::HttpAnswer("200 OK", "pkzid=3"));
  // Built from the local server's host text, so both the configuration request and the report go
  // there.
  ServerConfigPtr config = MakeServerConfig(server.host_text().c_str());
  // The HTTP status of the report answer comes back as the result.
  EXPECT_EQ(PostErrorReport(config.get(), 1, 1, "server.test"), 200);
  const auto posts = server.RequestsFor("/plimsek/PlimsekServer/report");
  ASSERT_EQ(posts.size(), 1u);
  // The captured request holds headers, then a blank line; the body starts 4 bytes after it.
  const std::string body = posts[0].substr(posts[0].find("\r\n\r\n") + 4);
  // The head comes first and ends with its own detail.console field, then the console section
  // follows with its field name and URL-encoded clock text.
  EXPECT_EQ(body.rfind("plugin=error&src=act&testspecid=0&sid=rta.&testto=server.test"
                       "&error.source=Varnaquil&error.type=Plugin&error.id=voip&error.code=65537"
                       "&error.desc=VoIP: Could not connect to VoIP port"
                       "&detail.console=&detail.console=Jan%2002%202026%2003%3A04%3A05%0A%0A",
                       0),
            0u)
      << body;
  EXPECT_NE(body.find("Operating%20System%3A%20Linux%206.1.0%0A"), std::string::npos);
  // The log line written at the start reaches the body URL-encoded.
  EXPECT_NE(body.find("voip%20failed%0A"), std::string::npos) << body;
  // PostReport logged its posting line with the loopback address of the local server.
  EXPECT_NE(testing::EngineLogText().find("\nPosting Error Log Test results to 127.0.0.1, port "),
            std::string::npos);
  // Cleared again so later tests do not reuse this server's configuration.
  ClearServerConfigCache();
}

}  // namespace
}  // namespace zorvi::engine
