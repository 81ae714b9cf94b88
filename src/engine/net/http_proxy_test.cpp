// Requests through an HTTP proxy: a real tinyproxy on loopback (Basic credentials) in front of a
// responder of the test, and a capturing stand-in proxy that shows the exact request bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/net/cookie_jar.h"
#include "engine/net/http_client.h"
#include "testing/http/http_test_support.h"
#include "testing/http/tinyproxy_fixture.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace zorvi::engine {
namespace {

using testing::HttpAnswer;
using testing::HttpTestServer;
using testing::Reply;

// The two lines the client adds for proxy user "user" and password "pass"; both expected requests
// carry them right after the Host line.
constexpr const char* kCredentials =
    "Authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n";

class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failing LogInit stops the test before any request is made.
    ASSERT_EQ(LogInit(1 << 20), 0);
    // An empty jar keeps any "Cookie: uid=" line out of the exact request texts compared below.
    GlobalCookieJar().Clear();
  }
  // Later tests must not inherit a proxy setting, so each test ends with none.
  void TearDown() override { testing::UseNoProxy(); }
};

TEST_F(HttpProxyTest, RequestsCarryTheAbsoluteFormAndTheCredentials) {
  // This server plays the proxy: it records each request's raw bytes and answers every one with
  // 200 and the body "ok", so the requests reach it instead of server.test.
  HttpTestServer proxy([](const std::string&) { return Reply(HttpAnswer("200 OK", "ok")); });
  testing::UseProxySettings("127.0.0.1", proxy.port(), "user", "pass");
  // The path has no leading '/', yet the expected line shows one; the port 8080 appears neither in
  // the absolute request line nor in Host.
  EXPECT_EQ(HttpGetPort("server.test", 8080, "plimsek/PlimsekServer/pkz", nullptr, nullptr), 200);
  // Asked first with a null stream for the length (3), then writes the 3 bytes of "a=1".
  HttpContentCallback content = [](platform::Stream* s, void*) {
    return s == nullptr ? 3 : s->Write("a=1", 3, 10000);
  };
  EXPECT_EQ(HttpPostEx("server.test", 8080, "/plimsek/PlimsekServer/report", content, nullptr,
                       nullptr, nullptr),
            200);
  // Both requests must be recorded before their texts are read.
  ASSERT_TRUE(proxy.WaitForRequests(2));
  const std::string fixed =
      " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 "
      "(Varnaquil)\r\nHost: server.test\r\n";
  EXPECT_EQ(proxy.requests()[0],
            "GET http://server.test/plimsek/PlimsekServer/pkz" + fixed + kCredentials + "\r\n");
  // The body "a=1" follows the blank line in the same recorded request, after the content type and
  // "Content-Length: 3".
  EXPECT_EQ(proxy.requests()[1], "POST http://server.test/plimsek/PlimsekServer/report" + fixed +
                                     kCredentials +
                                     "Content-type: text/plain\r\nContent-Length: 3\r\n\r\na=1");
}

TEST_F(HttpProxyTest, ProxyPortZeroMeans80) {
  testing::UseProxySettings("127.0.0.1", 0, "", "");
  EXPECT_EQ(GetProxyPort(), 80);
}

TEST_F(HttpProxyTest, GetAndPostThroughTinyproxy) {
  if (!testing::Tinyproxy::Available()) {
    GTEST_SKIP() << testing::Tinyproxy::kPath << " is not installed (apt-get install tinyproxy)";
  }
  // The origin listens on port 80 because through a proxy the request line carries the host
  // without its port, so the proxy can only reach the default port.
  const std::string origin_address = testing::OwnLoopbackAddress();
  std::unique_ptr<HttpTestServer> origin;
  try {
    origin = std::make_unique<HttpTestServer>(
        [](const std::string& request) {
          // POST requests get "pkzid=5" and all others "version=10.2b", so each body check below
          // shows which request was answered.
          return Reply(request.rfind("POST ", 0) == 0 ? HttpAnswer("200 OK", "pkzid=5")
                                                      : HttpAnswer("200 OK", "version=10.2b"));
        },
        origin_address, 80);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot listen on " << origin_address << ":80 (" << e.what() << ")";
  }
  zorvi::testing::TempDir dir;
  testing::Tinyproxy tinyproxy(dir);
  ASSERT_TRUE(tinyproxy.WaitReady(5000)) << tinyproxy.Log();

  testing::UseProxySettings("127.0.0.1", tinyproxy.port(), "user", "pass");
  std::string body;
  // assign, not append: each response body replaces the previous one, so body holds only the
  // latest answer.
  HttpBodyCallback collect = [&](const char* d, int n, void*, HttpResponse*) {
    body.assign(d, static_cast<size_t>(n));
    return 0;
  };
  EXPECT_EQ(HttpGetPort(origin_address.c_str(), 80, "plimsek/PlimsekServer/pkz", collect, nullptr),
            200)
      << tinyproxy.Log();
  EXPECT_EQ(body, "version=10.2b");

  HttpContentCallback content = [](platform::Stream* s, void*) {
    return s == nullptr ? 11 : s->Write("plugin=test", 11, 10000);
  };
  EXPECT_EQ(HttpPostEx(origin_address.c_str(), 80, "plimsek/PlimsekServer/report", content, collect,
                       nullptr, nullptr),
            200)
      << tinyproxy.Log();
  EXPECT_EQ(body, "pkzid=5");

  // tinyproxy turns the absolute request line back into a path-only one before passing it on.
  ASSERT_TRUE(origin->WaitForRequests(2));
  const std::vector<std::string> seen = origin->requests();
  EXPECT_EQ(seen[0].rfind("GET /plimsek/PlimsekServer/pkz HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("Host: " + origin_address + "\r\n"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1].rfind("POST /plimsek/PlimsekServer/report HTTP/1.1\r\n", 0), 0u) << seen[1];
  // The last 15 bytes are the 4 of the blank line's CR LF CR LF and the 11 of "plugin=test".
  EXPECT_EQ(seen[1].substr(seen[1].size() - 15), "\r\n\r\nplugin=test") << seen[1];
  // The proxy removes the credentials meant for it.
  EXPECT_EQ(seen[0].find("Proxy-Authorization"), std::string::npos) << seen[0];

  // Wrong credentials: the proxy refuses and the server sees nothing more.
  testing::UseProxySettings("127.0.0.1", tinyproxy.port(), "user", "wrong");
  // (tinyproxy 1.11 answers 401 rather than 407.)
  const int refused = HttpGetPort(origin_address.c_str(), 80, "/x", nullptr, nullptr);
  EXPECT_TRUE(refused == 401 || refused == 407) << refused;
  EXPECT_EQ(origin->request_count(), 2u);
}

}  // namespace
}  // namespace zorvi::engine
