/*
 * Checks the request builders against exact texts. A table of cases runs through the pure
 * BuildHttpRequest. Further checks cover the refusal of hosts that would break framing and the
 * credentials lines on their own. The last one drives the two C-string builders, which read proxy
 * settings and a cookie that the test sets up itself.
 */
#include "engine/net/http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/net/cookie_jar.h"
#include "testing/http/http_test_support.h"

namespace zorvi::engine {
namespace {

// The fixed lines every request carries between its request line and "Host: ".
#define FIXED \
  " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Varnaquil)\r\n"
// The lines HttpCredentialsLines gives for user "user" and password "pass", as the third test
// checks.
#define CREDS "Authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"

// One table row: the arguments for BuildHttpRequest, a name for failure messages and the exact
// text expected.
struct RequestCase {
  const char* name;
  bool post;
  const char* host;
  const char* path;
  int length;
  HttpRequestSettings settings;
  const char* golden;
};

// The rows show the rules. The port is dropped from both the request line and Host. A missing
// leading '/' is added. Credentials appear even without a proxy host. The cookie line comes after
// the credentials. A POST with length 0 still gets its Content-Length line. Blanks, CR and LF in a
// path become %20, %0D and %0A.
TEST(HttpRequestTest, GoldenTexts) {
  const RequestCase cases[] = {
      {"get direct",
       false,
       "server.test:8080",
       "plimsek/PlimsekServer/pkz",
       0,
       {},
       "GET /plimsek/PlimsekServer/pkz" FIXED "Host: server.test\r\n\r\n"},
      {"get through proxy keeps no port",
       false,
       "server.test:8080",
       "/a/b",
       0,
       {"proxy.test", "", "", std::nullopt},
       "GET http://server.test/a/b" FIXED "Host: server.test\r\n\r\n"},
      {"empty path", false, "server.test", "", 0, {}, "GET /" FIXED "Host: server.test\r\n\r\n"},
      {"credentials without proxy host",
       false,
       "server.test",
       "/x",
       0,
       {"", "user", "pass", std::nullopt},
       "GET /x" FIXED "Host: server.test\r\n" CREDS "\r\n"},
      {"credentials with proxy host and cookie",
       false,
       "server.test",
       "/x",
       0,
       {"proxy.test", "user", "pass", "abc123"},
       "GET http://server.test/x" FIXED "Host: server.test\r\n" CREDS "Cookie: uid=abc123\r\n\r\n"},
      {"post",
       true,
       "server.test",
       "plimsek/PlimsekServer/report",
       1234,
       {},
       "POST /plimsek/PlimsekServer/report" FIXED
       "Host: server.test\r\nContent-type: text/plain\r\nContent-Length: 1234\r\n\r\n"},
      {"post through proxy with everything",
       true,
       "10.1.2.3:81",
       "r",
       0,
       {"proxy.test", "user", "pass", "u1"},
       "POST http://10.1.2.3/r" FIXED "Host: 10.1.2.3\r\n" CREDS
       "Cookie: uid=u1\r\nContent-type: text/plain\r\nContent-Length: 0\r\n\r\n"},
      {"blanks and line ends in a path are encoded",
       false,
       "server.test",
       "/plimsek/zorvilog?Bin File Sent\r\nX: 1",
       0,
       {},
       "GET /plimsek/zorvilog?Bin%20File%20Sent%0D%0AX:%201" FIXED "Host: server.test\r\n\r\n"},
  };
  // Every row must build; a null result stops the test at the named row.
  for (const RequestCase& c : cases) {
    std::optional<std::string> text =
        BuildHttpRequest(c.post, c.host, c.path, c.length, c.settings);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.golden) << c.name;
  }
}

TEST(HttpRequestTest, HostWithLineBreakIsRefused) {
  HttpRequestSettings proxy{"proxy.test", "", "", std::nullopt};
  // One bad host per method: a line break with a proxy set for the GET, a blank without one for
  // the POST.
  EXPECT_FALSE(BuildHttpRequest(false, "a.test\r\nX: y", "/", 0, proxy));
  EXPECT_FALSE(BuildHttpRequest(true, "a test", "/", 0, {}));
}

TEST(HttpRequestTest, CredentialsLinesOnlyWithAUserName) {
  EXPECT_EQ(HttpCredentialsLines("", "pass"), "");
  EXPECT_EQ(HttpCredentialsLines("user", "pass"), CREDS);
  // An empty password still gives both lines; only the user name decides.
  EXPECT_EQ(HttpCredentialsLines("a", ""),
            "Authorization: Basic YTo=\r\nProxy-Authorization: Basic YTo=\r\n");
}

TEST(HttpRequestTest, BuildersReadTheEngineSettingsAndTheCookieJar) {
  GlobalCookieJar().Clear();
  // The port 3128 never appears in the text; only the proxy host decides on the absolute form.
  testing::UseProxySettings("proxy.test", 3128, "user", "pass");
  GlobalCookieJar().Store("server.test", "c00k1e");
  // A null path becomes "/".
  std::optional<std::string> get = HttpBuildGetRequest("server.test", nullptr);
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, "GET http://server.test/" FIXED "Host: server.test\r\n" CREDS
                  "Cookie: uid=c00k1e\r\n\r\n");

  testing::UseNoProxy();
  // No cookie line, since nothing was stored for other.test, and the port 81 is left out of Host.
  std::optional<std::string> post = HttpBuildPostRequest("other.test:81", "/p", 7);
  ASSERT_TRUE(post);
  EXPECT_EQ(*post, "POST /p" FIXED
                   "Host: other.test\r\nContent-type: text/plain\r\nContent-Length: 7\r\n\r\n");
  // Cleared again so the stored cookie does not reach other tests through the process-wide jar.
  GlobalCookieJar().Clear();
}

}  // namespace
}  // namespace zorvi::engine
