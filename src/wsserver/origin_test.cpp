/*
 * Checks NormaliseOrigin against a table of texts, each paired with its expected normal form or
 * with nullptr when the text is no origin. The table covers scheme and host case, default and
 * explicit ports, trailing slashes, IPv6 literals and the rejected shapes. A few OriginHost calls
 * then check that the host comes out without its port.
 */
#include "wsserver/origin.h"

#include <gtest/gtest.h>

namespace zorvi::wsserver {
namespace {

TEST(OriginTest, NormalFormsAndWhatIsNoOrigin) {
  struct Case {
    const char* text;
    const char* normal;  // nullptr: no origin
  } cases[] = {
      {"https://tests.example.net", "https://tests.example.net"},
      {"HTTPS://Tests.Example.NET/", "https://tests.example.net"},
      {"https://tests.example.net:443", "https://tests.example.net"},
      {"http://tests.example.net:80/", "http://tests.example.net"},
      {"http://tests.example.net:443", "http://tests.example.net:443"},
      {"https://tests.example.net:8443", "https://tests.example.net:8443"},
      {"wss://x.example:443", "wss://x.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[FE80::1]", "http://[fe80::1]"},
      {"chrome-extension://abc", "chrome-extension://abc"},
      {"null", nullptr},
      {"", nullptr},
      {"tests.example.net", nullptr},
      {"https://", nullptr},
      {"https:///", nullptr},
      {"://x", nullptr},
      {"1http://x", nullptr},
      {"https://tests.example.net//", nullptr},  // one trailing slash only
      {"https://tests.example.net/path", nullptr},
      {"https://tests.example.net?q", nullptr},
      {"https://tests.example.net#f", nullptr},
      {"https://user@tests.example.net", nullptr},
      {"https://tests.example.net:", nullptr},
      {"https://tests.example.net:0", nullptr},
      {"https://tests.example.net:65536", nullptr},
      {"https://tests.example.net:+443", nullptr},
      {"https://tests example.net", nullptr},
      {"https://tests.example.net\r\n", nullptr},
      {"http://[::1", nullptr},
      {"http://[]", nullptr},
      {"http://[::1]x", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> normal = NormaliseOrigin(c.text);
    // On an unexpected success, the stray normal form is printed with the failure.
    if (c.normal == nullptr) {
      EXPECT_FALSE(normal.has_value()) << c.text << " -> " << normal.value_or("");
    } else {
      // value_or("(none)") makes a missing result show up as a readable mismatch instead of
      // throwing.
      EXPECT_EQ(normal.value_or("(none)"), c.normal) << c.text;
    }
  }
  EXPECT_EQ(OriginHost("https://tests.example.net:8443"), "tests.example.net");
  EXPECT_EQ(OriginHost("http://[::1]:8080"), "[::1]");
  EXPECT_EQ(OriginHost("http://10.0.0.1"), "10.0.0.1");
}

}  // namespace
}  // namespace zorvi::wsserver
