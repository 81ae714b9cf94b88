// The client's logic over in-memory connections: redirects, cookies, POST content.
#include "engine/net/http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine_log.h"
#include "engine/net/cookie_jar.h"
#include "engine/net/http_transport.h"
#include "testing/fake_clock.h"
#include "testing/http/http_test_support.h"

namespace zorvi::engine {
namespace {

using testing::EngineLogText;
using testing::ScriptedConnector;

// The text after the request target in every request the client builds: the protocol version and
// three fixed headers. Host, then any cookie or credential lines, come after it.
constexpr const char* kFixed =
    " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 "
    "(Varnaquil)\r\n";

// The expected GET for a target and Host value, ended by the blank line; the tests expect no port
// in the Host line, even for 8080.
std::string Get(const std::string& target, const std::string& host) {
  return "GET " + target + kFixed + "Host: " + host + "\r\n\r\n";
}

// A 3xx answer with a Location and an empty body, so nothing holds the client before it follows
// the redirect.
std::string Redirect(const std::string& location, int status = 302) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\n\r\n";
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A fresh log, no proxy and an empty cookie jar keep earlier requests from adding Cookie or
  // proxy lines to the expected texts.
  void SetUp() override {
    ASSERT_EQ(LogInit(1 << 20), 0);
    testing::UseNoProxy();
    GlobalCookieJar().Clear();
  }
  void TearDown() override { GlobalCookieJar().Clear(); }

  bool Logged(const std::string& s) const { return EngineLogText().find(s) != std::string::npos; }

  // Drives the GET path through the scripted connector with time-out 0, the default. Deliveries
  // are appended, so streamed pieces concatenate.
  int GetVia(const char* host, int port, const char* path, bool whole_body = true,
             HttpResponse* out = nullptr) {
    return HttpGetExVia(
        connector_.Connector(), host, port, path,
        [this](const char* d, int n, void*, HttpResponse*) {
          body_.append(d, static_cast<size_t>(n));
          return 0;
        },
        nullptr, whole_body, out, 0);
  }

  zorvi::testing::ScopedFakeClock clock_;
  ScriptedConnector connector_;
  std::string body_;
};

struct RedirectCase {
  const char* name;
  const char* location;
  const char* next_host;  // the connection's host text
  const char* next_line;  // "GET <target>" and Host line of the second request
  const char* next_host_line;
  const char* log;
};

TEST_F(HttpClientTest, RedirectTable) {
  const RedirectCase cases[] = {
      {"absolute form to another host keeps the port", "http://other.example/next/page",
       "other.example", "/next/page", "other.example", "Redirecting to /other.example/next/page\n"},
      {"absolute form with its own port still keeps ours", "HTTP://other.example:9090/x",
       "other.example:9090", "/x", "other.example", "Redirecting to /other.example:9090/x\n"},
      {"a path stays on the host", "/here/page", "server.test", "/here/page", "server.test",
       "Redirecting to /here/page\n"},
      {"a relative path stays on the host", "here/page", "server.test", "/here/page", "server.test",
       "Redirecting to here/page\n"},
      {"a first segment with a dot is taken as a host", "/page.html", "page.html", "/", "page.html",
       "Redirecting to /page.html\n"},
  };
  // Each case reruns SetUp and replaces the connector, so it starts with a fresh log, cookie jar
  // and connection list. The second connection always keeps port 8080: an absolute Location's own
  // port lands only in the host text, never in the Host line. A first segment with a dot is taken
  // as a host, giving the path /. An absolute Location is logged without its scheme but with a
  // leading slash; a relative one is logged as given but requested with a slash.
  for (const RedirectCase& c : cases) {
    SetUp();
    connector_ = ScriptedConnector();
    body_.clear();
    connector_.Queue(Redirect(c.location));
    connector_.Queue(testing::HttpAnswer("200 OK", "moved here"));
    HttpResponse out;
    EXPECT_EQ(GetVia("server.test", 8080, "/start", true, &out), 200) << c.name;
    ASSERT_EQ(connector_.connections().size(), 2u) << c.name;
    EXPECT_EQ(connector_.connections()[0].host, "server.test") << c.name;
    EXPECT_EQ(connector_.Written(0), Get("/start", "server.test")) << c.name;
    EXPECT_EQ(connector_.connections()[1].host, c.next_host) << c.name;
    EXPECT_EQ(connector_.connections()[1].port, 8080) << c.name;
    EXPECT_EQ(connector_.Written(1), Get(c.next_line, c.next_host_line)) << c.name;
    EXPECT_EQ(body_, "moved here") << c.name;
    EXPECT_EQ(out.redirects, 1) << c.name;
    EXPECT_TRUE(Logged(c.log)) << c.name;
  }
}

// An https Location is not followed: there is one connection, the 302 itself is returned, and the
// second queued answer stays unused.
TEST_F(HttpClientTest, HttpsLocationEndsWithItsLogLineAndThe3xx) {
  connector_.Queue(Redirect("https://secure.example/x"));
  connector_.Queue(testing::HttpAnswer("200 OK", "unused"));
  EXPECT_EQ(GetVia("server.test", 80, "/"), 302);
  EXPECT_EQ(connector_.connections().size(), 1u);
  EXPECT_TRUE(Logged("Cannot redirect to https://secure.example/x. HTTPS not supported\n"));
  EXPECT_FALSE(Logged("Redirecting to"));
}

TEST_F(HttpClientTest, FiveRedirectsAreFollowedAndTheSixthStatusReturned) {
  // Statuses alternate 301 and 302 (301 + i % 2), so both codes are followed. The seventh answer
  // is never requested.
  for (int i = 0; i < 7; ++i) connector_.Queue(Redirect("/hop" + std::to_string(i), 301 + i % 2));
  HttpResponse out;
  EXPECT_EQ(GetVia("server.test", 80, "/", true, &out), 302);  // the sixth answer: i = 5
  ASSERT_EQ(connector_.connections().size(), 6u);
  // Request i asks for the Location of answer i - 1.
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(connector_.Written(static_cast<size_t>(i)),
              Get("/hop" + std::to_string(i - 1), "server.test"));
  }
  EXPECT_EQ(out.redirects, 5);
  // location holds the Location of the final answer, which was not followed.
  EXPECT_EQ(out.location, "/hop5");
}

TEST_F(HttpClientTest, A3xxWithoutLocationIsTheAnswer) {
  connector_.Queue("HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(GetVia("server.test", 80, "/"), 304);
  EXPECT_EQ(connector_.connections().size(), 1u);
}

TEST_F(HttpClientTest, NoConnectionIsStatusZero) {
  // A refused connection returns 0, and the body callback is never called.
  connector_.QueueRefusal();
  EXPECT_EQ(GetVia("server.test", 80, "/"), 0);
  EXPECT_EQ(body_, "");
}

TEST_F(HttpClientTest, CookieSetByTheServerGoesWithTheNextRequestToThatHost) {
  // Only name=value goes with later requests to the same host, after the Host line. The attributes
  // are dropped, and another host gets no Cookie line.
  connector_.Queue(
      testing::HttpAnswer("200 OK", "1", "Set-Cookie: uid=abc123; path=/; HttpOnly\r\n"));
  connector_.Queue(testing::HttpAnswer("200 OK", "2"));
  connector_.Queue(testing::HttpAnswer("200 OK", "3"));
  EXPECT_EQ(GetVia("server.test", 80, "/a"), 200);
  EXPECT_EQ(GetVia("server.test", 80, "/b"), 200);
  EXPECT_EQ(GetVia("elsewhere.test", 80, "/c"), 200);
  EXPECT_EQ(connector_.Written(1),
            std::string("GET /b") + kFixed + "Host: server.test\r\nCookie: uid=abc123\r\n\r\n");
  EXPECT_EQ(connector_.Written(2), Get("/c", "elsewhere.test"));
}

TEST_F(HttpClientTest, StreamingModeDeliversA404Body) {
  connector_.Queue(testing::HttpAnswer("404 Not Found", "missing"));
  // In streaming mode a non-200 body still reaches the callback; the loopback test expects a 404
  // body in whole-body mode to stay undelivered.
  EXPECT_EQ(GetVia("server.test", 80, "/x", false), 404);
  EXPECT_EQ(body_, "missing");
}

TEST_F(HttpClientTest, PostAsksTheLengthThenSendsTheContent) {
  connector_.Queue(testing::HttpAnswer("200 OK", "pkzid=42"));
  std::vector<bool> null_stream;
  // The callback is called first with a null stream to learn the Content-Length, then with the
  // stream to write; null_stream records that order.
  HttpContentCallback content = [&](platform::Stream* s, void*) {
    null_stream.push_back(s == nullptr);
    if (s == nullptr) return 7;
    return s->Write("a=1&b=2", 7, 10000);
  };
  int extra_marker = 0;
  void* extra_seen = nullptr;
  std::string answer;
  HttpBodyCallback body = [&](const char* d, int n, void*, HttpResponse* r) {
    extra_seen = r->extra;
    answer.assign(d, static_cast<size_t>(n));
    return 0;
  };
  // A path without a leading slash gets one in the request line, and extra reaches the body
  // callback as HttpResponse::extra.
  EXPECT_EQ(HttpPostExVia(connector_.Connector(), "server.test", 8080,
                          "plimsek/PlimsekServer/report", content, body, nullptr, &extra_marker),
            200);
  EXPECT_EQ(null_stream, (std::vector<bool>{true, false}));
  EXPECT_EQ(connector_.Written(0),
            std::string("POST /plimsek/PlimsekServer/report") + kFixed +
                "Host: server.test\r\nContent-type: text/plain\r\nContent-Length: 7\r\n\r\n"
                "a=1&b=2");
  EXPECT_EQ(answer, "pkzid=42");
  EXPECT_EQ(extra_seen, &extra_marker);
  EXPECT_FALSE(Logged("Failed to send content"));
}

TEST_F(HttpClientTest, PostContentShortOfItsLengthIsLoggedAndTheStatusStillReturned) {
  connector_.Queue(testing::HttpAnswer("200 OK", ""));
  // The stated length is 7, but only 3 bytes are written; the shortfall is logged and the 200 is
  // still returned.
  HttpContentCallback content = [](platform::Stream* s, void*) {
    return s == nullptr ? 7 : s->Write("abc", 3, 10000);
  };
  EXPECT_EQ(HttpPostExVia(connector_.Connector(), "server.test", 80, "/r", content, nullptr,
                          nullptr, nullptr),
            200);
  EXPECT_TRUE(Logged("Failed to send content [3 of 7]\n"));
}

TEST_F(HttpClientTest, PostWithoutConnection) {
  connector_.QueueRefusal();
  // Even with the connection refused, the length is asked for; the log reports 0 of 5 sent, and
  // the status is 0.
  HttpContentCallback content = [](platform::Stream* s, void*) { return s == nullptr ? 5 : 5; };
  EXPECT_EQ(HttpPostExVia(connector_.Connector(), "server.test", 80, "/r", content, nullptr,
                          nullptr, nullptr),
            0);
  EXPECT_TRUE(Logged("Failed to send content [0 of 5]\n"));
}

TEST_F(HttpClientTest, ThroughAProxyTheRequestTakesTheAbsoluteForm) {
  // The target takes the absolute form without port 8080, and the credentials go in both an
  // Authorization and a Proxy-Authorization line.
  testing::UseProxySettings("proxy.test", 3128, "user", "pass");
  connector_.Queue(testing::HttpAnswer("200 OK", "x"));
  EXPECT_EQ(GetVia("server.test", 8080, "/p"), 200);
  EXPECT_EQ(connector_.Written(0), std::string("GET http://server.test/p") + kFixed +
                                       "Host: server.test\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"
                                       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  testing::UseNoProxy();
}

}  // namespace
}  // namespace zorvi::engine
