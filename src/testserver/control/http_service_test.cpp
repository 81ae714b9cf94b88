// The test server's answers to requests written byte for byte as the agent's engine writes
// them, over loopback to an in-process server.
#include "testserver/control/http_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "testing/testserver/test_client.h"

namespace zorvi::testserver {
namespace {

using testing::EngineGet;
using testing::EnginePost;
using testing::Exchange;
using testing::RawResponse;
using testing::RunningServer;

constexpr const char* kHost = "127.0.0.1";

// Get and Post go to the public listener and Admin to the admin one; the inspection tests below
// rely on that split.
RawResponse Get(RunningServer& server, std::string_view path, std::string_view uid = "") {
  return Exchange(server.port(), EngineGet(kHost, path, uid));
}

// A request to the admin listener, where /inspect lives.
RawResponse Admin(RunningServer& server, std::string_view path) {
  return Exchange(server.admin_port(), EngineGet(kHost, path));
}

RawResponse Post(RunningServer& server, std::string_view path, std::string_view body,
                 std::string_view uid = "") {
  return Exchange(server.port(), EnginePost(kHost, path, body, uid));
}

// The form NewUid produces: exactly 16 lowercase hexadecimal digits. A uid the client sent is kept
// as it was, so this tells a fresh identity from a kept one.
bool IsHexUid(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The uid value of a "uid=<v>; Path=/" Set-Cookie header; empty when there is none.
std::string SetCookieUid(const RawResponse& response) {
  const std::string* cookie = response.Header("Set-Cookie");
  if (cookie == nullptr || cookie->substr(0, 4) != "uid=") return "";
  size_t end = cookie->find(';');
  // This also checks that only the Path attribute follows the value.
  EXPECT_EQ(cookie->substr(end), "; Path=/");
  return cookie->substr(4, end - 4);
}

// With only the download and capacity ports set, exactly those port lines appear. The whole body
// is compared, so line order and every default figure are pinned.
TEST(HttpService, ConfigurationAnswerIsExactAndSetsAUidCookie) {
  ServerSettings settings;
  settings.ports.download = 5001;
  settings.ports.capacity = 5003;
  RunningServer server(settings);
  RawResponse response = Get(server, "plimsek/PlimsekServer/pkz");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            "pkz.version=1.0\n"
            "pkz.clientip=127.0.0.1\n"
            "pkz.plugins=capacity,speed,voip,sip,firewall,route,act,ping,error\n"
            "pkz.xfer=200000000\n"
            "pkz.download.port=5001\n"
            "voip.maxpps=10000\n"
            "capacity.port=5003\n"
            "capacity.maxbw=12500000\n"
            "capacity.maxpps=10000\n"
            "capacity.maxxfer=100000000\n");
  ASSERT_NE(response.Header("Content-Length"), nullptr);
  // The length header must match the body actually read, so it is computed from the built answer.
  EXPECT_EQ(*response.Header("Content-Length"), std::to_string(response.body.size()));
  EXPECT_EQ(*response.Header("Content-Type"), "text/plain");
  EXPECT_TRUE(IsHexUid(SetCookieUid(response))) << SetCookieUid(response);
}

TEST(HttpService, ClientIpIsTheAddressTheRequestCameFrom) {
  RunningServer server;
  zorvi::testing::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof(source)), 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(server.port());
  inet_pton(AF_INET, kHost, &target.sin_addr);
  ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
  ASSERT_TRUE(testing::SendBytes(fd.get(), EngineGet(kHost, "plimsek/PlimsekServer/pkz")));
  std::string buffer;
  RawResponse response;
  ASSERT_TRUE(testing::ReadResponse(fd.get(), &buffer, &response));
  EXPECT_NE(response.body.find("\npkz.clientip=127.0.0.2\n"), std::string::npos) << response.body;
}

TEST(HttpService, UidCookie) {
  RunningServer server;
  std::string first = SetCookieUid(Get(server, "plimsek/PlimsekServer/pkz"));
  std::string second = SetCookieUid(Get(server, "plimsek/PlimsekServer/pkz"));
  EXPECT_TRUE(IsHexUid(first));
  EXPECT_TRUE(IsHexUid(second));
  // Two cookieless configuration requests draw two different values from the generator.
  EXPECT_NE(first, second);
  // A client that has a uid keeps it; a malformed one is replaced.
  EXPECT_EQ(SetCookieUid(Get(server, "plimsek/PlimsekServer/pkz", "abc-123_X")), "abc-123_X");
  // '<' and '>' fall outside the uid characters, so the whole value is replaced by a fresh
  // hexadecimal uid.
  EXPECT_TRUE(IsHexUid(SetCookieUid(Get(server, "plimsek/PlimsekServer/pkz", "bad<uid>"))));
  // Only the configuration answer hands out identities.
  EXPECT_EQ(Get(server, "plimsek/PlimsekServer/rtapass").Header("Set-Cookie"), nullptr);
}

TEST(HttpService, ProxyAbsoluteFormIsServed) {
  RunningServer server;
  RawResponse direct = Get(server, "plimsek/PlimsekServer/pkz");
  // The final argument sends the absolute-form target a proxy client writes; it must still reach
  // the configuration route and give the same body.
  RawResponse proxied =
      Exchange(server.port(), EngineGet(kHost, "plimsek/PlimsekServer/pkz", "", true));
  ASSERT_EQ(proxied.status, 200);
  EXPECT_EQ(proxied.body, direct.body);
  RawResponse ticket =
      Exchange(server.port(), EngineGet(kHost, "plimsek/PlimsekServer/ticket/ra", "", true));
  // The absolute form alone is enough to turn the third field from n to y.
  EXPECT_EQ(ticket.body, "1,0,y");  // the absolute form tells that a proxy was in the way
}

TEST(HttpService, PasswordAnswer) {
  ServerSettings settings;
  settings.password = "Secret-40";
  RunningServer server(settings);
  RawResponse response = Get(server, "/plimsek/PlimsekServer/rtapass");
  ASSERT_EQ(response.status, 200);
  // The password setting is the whole body, with no newline added.
  EXPECT_EQ(response.body, "Secret-40");
}

// Without TCP statistics, the capabilities answer is an empty 200 with Content-Length 0. With
// them, it carries the version in lowercase hexadecimal with no prefix: 0x2b gives "acmver=2b".
TEST(HttpService, CapabilitiesAnswer) {
  RunningServer plain;
  RawResponse none = Get(plain, "plimsek/PlimsekServer/acmcaps");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(*none.Header("Content-Length"), "0");

  ServerSettings settings;
  settings.tcp_stats = true;
  settings.acm_version = 0x2b;
  RunningServer with_stats(settings);
  EXPECT_EQ(Get(with_stats, "plimsek/PlimsekServer/acmcaps").body, "acmver=2b\n");
}

// One ticket case: the server's ticket settings, the path asked for, and the bodies expected from
// successive requests to one server.
struct TicketCase {
  const char* name;
  TicketSettings ticket;
  std::string path;
  std::vector<std::string> answers;  // of consecutive requests
};

class TicketTest : public ::testing::TestWithParam<TicketCase> {};

// Each case starts its own server, so ticket numbers begin at 1 in every case.
TEST_P(TicketTest, Answers) {
  const TicketCase& c = GetParam();
  ServerSettings settings;
  settings.ticket = c.ticket;
  RunningServer server(settings);
  for (const std::string& expected : c.answers) {
    RawResponse response = Get(server, c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, expected);
    // Every ticket answer, refused or not, goes through Fresh and so carries no-store.
    ASSERT_NE(response.Header("Cache-Control"), nullptr);
    EXPECT_EQ(*response.Header("Cache-Control"), "no-store");
  }
}

// Answers take the form "number,second value,proxy flag", or a bare MAX for a refusal. The exact
// path and any path below it both reach Ticket, through Add and AddPrefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, TicketTest,
    ::testing::Values(
        TicketCase{"now", {false, 0}, "plimsek/PlimsekServer/ticket/ra", {"1,0,n", "2,0,n"}},
        TicketCase{"delayed", {false, 1500}, "plimsek/PlimsekServer/ticket/ra", {"1,1500,n"}},
        TicketCase{"refused", {true, 0}, "plimsek/PlimsekServer/ticket/ra", {"MAX", "MAX"}},
        TicketCase{"page_path_variant", {false, 0}, "/plimsek/PlimsekServer/ticket", {"1,0,n"}},
        TicketCase{
            "other_ticket_kind", {false, 20}, "/plimsek/PlimsekServer/ticket/x/y", {"1,20,n"}}),
    [](const auto& test) { return std::string(test.param.name); });

// SetTicket takes effect on the very next request. The refusal used no number, so the next granted
// ticket is 2, not 3.
TEST(HttpService, TicketPolicyChangesWhileRunning) {
  RunningServer server;
  EXPECT_EQ(Get(server, "plimsek/PlimsekServer/ticket/ra").body, "1,0,n");
  server.server().http_service().SetTicket(TicketSettings{true, 0});
  EXPECT_EQ(Get(server, "plimsek/PlimsekServer/ticket/ra").body, "MAX");
  server.server().http_service().SetTicket(TicketSettings{false, 250});
  EXPECT_EQ(Get(server, "plimsek/PlimsekServer/ticket/ra").body, "2,250,n");
}

// Written as the engine sends it, with a raw space and percent escapes; the store must keep it
// byte for byte.
constexpr const char* kSpeedReport =
    "plugin=speed&src=act&ip=127.0.0.1&pxy=n&testto=127.0.0.1:8080&testspecid=0&sid=rta."
    "&speed.dspeed=9000&speed.dtesttype=s1 &detail.console=Jun%2013%202019%0A";

// In these cases, a report without a testid field gets its own report id as test id (1 and 4),
// while one that names a testid keeps it (1 for the grouped act report, 456 for voip).
TEST(HttpService, ReportsAreStoredAndAnsweredWithTheirIds) {
  RunningServer server;
  RawResponse first = Post(server, "plimsek/PlimsekServer/report", kSpeedReport, "feed01");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "pkzid=1&testid=1");

  std::string grouped =
      "plugin=act&src=act&ip=127.0.0.1&pxy=n&testto=h&testspecid=0&sid=s/2"
      "&testid=1&act.dspeed=1";
  EXPECT_EQ(Post(server, "plimsek/PlimsekServer/report", grouped).body, "pkzid=2&testid=1");
  EXPECT_EQ(Post(server, "plimsek/PlimsekServer/report", "plugin=voip&sid=x&testid=456").body,
            "pkzid=3&testid=456");
  EXPECT_EQ(Post(server, "plimsek/PlimsekServer/report", "plugin=error&sid=rta.").body,
            "pkzid=4&testid=4");

  // Plugin and sid come from the parsed body, uid from the cookie (empty when none was sent), and
  // client from the connection's peer.
  auto reports = server.server().store().Reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].body, kSpeedReport);
  EXPECT_EQ(reports[0].plugin, "speed");
  EXPECT_EQ(reports[0].sid, "rta.");
  EXPECT_EQ(reports[0].uid, "feed01");
  EXPECT_EQ(reports[0].client, "127.0.0.1");
  EXPECT_EQ(reports[1].plugin, "act");
  EXPECT_EQ(reports[1].sid, "s/2");
  EXPECT_EQ(reports[1].test_id, 1);
  EXPECT_EQ(reports[1].uid, "");
}

// The body is sent in many separate writes, so the server must gather all of it before storing; a
// partial body would show as a shorter stored text.
TEST(HttpService, ReportBodyArrivingInPiecesIsStoredWhole) {
  RunningServer server;
  std::string body = std::string(kSpeedReport) + "&detail.dms=" + std::string(5000, '1');
  std::string request = EnginePost(kHost, "plimsek/PlimsekServer/report", body);
  zorvi::testing::UniqueFd fd = zorvi::testing::ConnectLoopback(server.port());
  // The engine sends its head, then the body in sections of up to 960 bytes.
  size_t head_size = request.size() - body.size();
  ASSERT_TRUE(testing::SendBytes(fd.get(), request.substr(0, head_size)));
  // substr past the end of the string just yields the shorter last piece.
  for (size_t at = head_size; at < request.size(); at += 960) {
    ASSERT_TRUE(testing::SendBytes(fd.get(), request.substr(at, 960)));
  }
  std::string buffer;
  RawResponse response;
  ASSERT_TRUE(testing::ReadResponse(fd.get(), &buffer, &response));
  EXPECT_EQ(response.body, "pkzid=1&testid=1");
  // The stored body includes the whole 5000-digit tail.
  EXPECT_EQ(server.server().store().Reports()[0].body, body);
}

// A GET on the POST-only report path is a 405 naming the allowed method. An empty POST is a 400
// from Report itself. Neither stores anything.
TEST(HttpService, ReportRefusals) {
  RunningServer server;
  RawResponse get = Get(server, "plimsek/PlimsekServer/report");
  EXPECT_EQ(get.status, 405);
  ASSERT_NE(get.Header("Allow"), nullptr);
  EXPECT_EQ(*get.Header("Allow"), "POST");
  EXPECT_EQ(Post(server, "plimsek/PlimsekServer/report", "").status, 400);
  EXPECT_TRUE(server.server().store().Reports().empty());
}

TEST(HttpService, LogUploadsAreStoredRaw) {
  RunningServer server;
  // The agent puts the routed page message into the request line as it is.
  std::string message =
      "Skt=4>%%010100051001020058x.js failed to resolve (404). Click for further help.\n"
      "second line\twith tab";
  // The "%%", the newline and the tab survive only because LogUpload stores the query without
  // decoding it.
  RawResponse response = Get(server, "/plimsek/zorvilog?" + message);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "OK");
  EXPECT_EQ(Get(server, "/plimsek/zorvilog?Bin File Sent").status, 200);

  auto messages = server.server().store().LogMessages();
  // Each upload is its own entry, kept in arrival order.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message, message);
  EXPECT_EQ(messages[0].client, "127.0.0.1");
  EXPECT_EQ(messages[1].message, "Bin File Sent");
}

// Inspection answers are JSON lists in id order, filtered by after= (ids above it) or by testid=.
// The first report has no testid field and is still grouped under test 1, its assigned id.
TEST(HttpService, InspectionListsReportsAndLogUploads) {
  RunningServer server;
  Post(server, "plimsek/PlimsekServer/report", kSpeedReport);
  Post(server, "plimsek/PlimsekServer/report", "plugin=act&testid=1");
  Get(server, "/plimsek/zorvilog?hello there");

  RawResponse reports = Admin(server, "/inspect/reports");
  ASSERT_EQ(reports.status, 200);
  EXPECT_EQ(*reports.Header("Content-Type"), "application/json");
  auto list = nlohmann::json::parse(reports.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[0]["plugin"], "speed");
  EXPECT_EQ(list[0]["body"], kSpeedReport);
  EXPECT_EQ(list[1]["testid"], 1);

  auto after = nlohmann::json::parse(Admin(server, "/inspect/reports?after=1").body);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], 2);

  auto log = nlohmann::json::parse(Admin(server, "/inspect/zorvilog").body);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["message"], "hello there");

  // One test's reports, each with the name of the server that stored it.
  auto group = nlohmann::json::parse(Admin(server, "/inspect/reports?testid=1").body);
  ASSERT_EQ(group.size(), 2u);
  // group[1] is the act report, and its server field is the settings' server_name.
  EXPECT_EQ(group[1]["server"], server.server().settings().server_name);

  // What the store holds is never on the public port: it holds addresses, cookies, bodies.
  for (const char* path : {"/inspect/reports", "/inspect/zorvilog", "/inspect/report?id=1"}) {
    EXPECT_EQ(Get(server, path).status, 404) << path;
  }
}

// The served root "www" sits inside a temp dir, with secret.txt placed next to it, outside the
// root. Each escape attempt below is also checked by the body never containing "secret".
class HttpFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.File("www");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(root_ + "/index.html", "<p>demo</p>"));
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(root_ + "/big.bin", std::string(300000, 'b')));
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(dir_.File("secret.txt"), "secret"));
    ServerSettings settings;
    settings.files_dir = root_;
    server_ = std::make_unique<RunningServer>(settings);
  }

  zorvi::testing::TempDir dir_;
  std::string root_;
  std::unique_ptr<RunningServer> server_;
};

struct HttpFileCase {
  const char* name;
  std::string target;
  int status;
  std::string content_type;
};

class HttpFileServeTest : public HttpFilesTest,
                          public ::testing::WithParamInterface<HttpFileCase> {};

// A hand-written request line rather than the engine builder, so targets with "..", escapes or the
// absolute form reach the server unchanged.
TEST_P(HttpFileServeTest, Answers) {
  const HttpFileCase& c = GetParam();
  RawResponse response =
      Exchange(server_->port(), "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(response.status, c.status) << response.body;
  if (!c.content_type.empty()) {
    EXPECT_EQ(*response.Header("Content-Type"), c.content_type);
  }
  EXPECT_EQ(response.body.find("secret"), std::string::npos);
}

// The encoded case spells the dots as %2E, so the traversal check must act on the decoded path.
// Outside /plimsek/ there is no files route, hence 404 there rather than 403.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFileServeTest,
    ::testing::Values(
        HttpFileCase{"page", "/plimsek/index.html", 200, "text/html; charset=utf-8"},
        HttpFileCase{"directory", "/plimsek/", 200, "text/html; charset=utf-8"},
        HttpFileCase{"binary", "/plimsek/big.bin", 200, "application/octet-stream"},
        HttpFileCase{"missing", "/plimsek/files/x.js", 404, ""},
        HttpFileCase{"dot_dot", "/plimsek/../secret.txt", 403, ""},
        HttpFileCase{"encoded_dot_dot", "/plimsek/%2E%2E/secret.txt", 403, ""},
        HttpFileCase{"absolute_form_dot_dot", "http://127.0.0.1/plimsek/../secret.txt", 403, ""},
        HttpFileCase{"outside_plimsek", "/secret.txt", 404, ""},
        HttpFileCase{"unknown_service_path", "/plimsek/PlimsekServer/unknown", 404, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// The whole 300000-byte body is compared, so a short or repeated write anywhere fails the test.
TEST_F(HttpFilesTest, LargeFileArrivesWhole) {
  RawResponse response = Exchange(server_->port(), EngineGet(kHost, "/plimsek/big.bin"));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body, std::string(300000, 'b'));
}

// The HEAD and a second GET are sent together on one connection. Had the HEAD answer carried the
// 300000 body bytes, the second answer would be read from the middle of them.
TEST_F(HttpFilesTest, HeadHasTheLengthButNoBody) {
  zorvi::testing::UniqueFd fd = zorvi::testing::ConnectLoopback(server_->port());
  ASSERT_TRUE(testing::SendBytes(
      fd.get(),
      "HEAD /plimsek/big.bin HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /plimsek/index.html HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string buffer;
  RawResponse head;
  ASSERT_TRUE(testing::ReadResponse(fd.get(), &buffer, &head, 5000, true));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.Header("Content-Length"), "300000");
  // The next answer on the same connection follows at once: no body bytes came in between.
  RawResponse next;
  ASSERT_TRUE(testing::ReadResponse(fd.get(), &buffer, &next));
  EXPECT_EQ(next.body, "<p>demo</p>");
}

// With no web directory, only "/" itself is the 302 to the demo page.
TEST(HttpService, RootRedirectsToTheDemoPage) {
  RunningServer server;
  RawResponse response = Get(server, "/");
  EXPECT_EQ(response.status, 302);
  ASSERT_NE(response.Header("Location"), nullptr);
  EXPECT_EQ(*response.Header("Location"), "/plimsek/");
}

// A web directory serves its index.html at "/" and its other files at their paths, while the
// longer /plimsek/ routes still win and /inspect stays off the public port.
TEST(HttpService, AWebDirectoryIsServedAtTheRootWithoutHidingTheServersOwnPaths) {
  zorvi::testing::TempDir dir;
  {
    FILE* f = fopen(dir.File("index.html").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<p>test page</p>", f);
    fclose(f);
    f = fopen(dir.File("app.js").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("export {};", f);
    fclose(f);
  }
  ServerSettings settings;
  settings.web_dir = dir.path();
  RunningServer server(settings);
  RawResponse root = Get(server, "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<p>test page</p>");
  RawResponse script = Get(server, "/app.js");
  EXPECT_EQ(script.status, 200);
  ASSERT_NE(script.Header("Content-Type"), nullptr);
  EXPECT_NE(script.Header("Content-Type")->find("javascript"), std::string::npos);
  EXPECT_EQ(Get(server, "/missing.js").status, 404);
  // The web directory's file service also answers a ".." escape with 403.
  EXPECT_EQ(Get(server, "/../etc/passwd").status, 403);
  // The page's directory does not bring the inspection back onto the public port.
  EXPECT_EQ(Get(server, "/inspect/reports").status, 404);
  EXPECT_EQ(Get(server, "/plimsek/PlimsekServer/rtapass").status, 200);
}

// A value holding HTML tags must come back entity-escaped inside its table cell, under a
// Content-Security-Policy header. Ids that do not exist, zero, negative, non-numeric or absent ids
// all answer 404.
TEST(HttpService, TheReportPageShowsOneStoredReportEscaped) {
  RunningServer server;
  ASSERT_EQ(Post(server, "/plimsek/PlimsekServer/report", "plugin=speed&name=<i>x</i>").status,
            200);
  ASSERT_EQ(Post(server, "/plimsek/PlimsekServer/report", "plugin=voip&n=2").status, 200);
  RawResponse first = Admin(server, "/inspect/report?id=1");
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.Header("Content-Type")->find("text/html"), std::string::npos);
  ASSERT_NE(first.Header("Content-Security-Policy"), nullptr);
  EXPECT_NE(first.body.find("<th>name</th><td>&lt;i&gt;x&lt;/i&gt;</td>"), std::string::npos);
  EXPECT_NE(Admin(server, "/inspect/report?id=2").body.find("<th>plugin</th><td>voip</td>"),
            std::string::npos);
  for (const char* path : {"/inspect/report?id=3", "/inspect/report?id=0", "/inspect/report",
                           "/inspect/report?id=x", "/inspect/report?id=-1"}) {
    EXPECT_EQ(Admin(server, path).status, 404) << path;
  }
}

TEST(HttpService, EveryRequestGetsALogLine) {
  RunningServer server;
  Get(server, "plimsek/PlimsekServer/pkz");
  Get(server, "/plimsek/nothing-here");
  Get(server, "/plimsek/zorvilog?two\nlines");
  // A line is written once its answer is out, so the client may see the answer first; after
  // Stop every connection thread has finished.
  server.server().Stop();
  auto lines = server.log_lines();
  ASSERT_EQ(lines.size(), 3u);
  // Each request's own thread writes its line, so the three may come in any order.
  auto logged = [&lines](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  // A line holds the peer, method, target and status. The newline in the third target is written
  // as \x0A, EscapeForLog's form for a byte outside printable ASCII.
  EXPECT_TRUE(logged(" 127.0.0.1 GET /plimsek/PlimsekServer/pkz 200 ")) << lines[0];
  EXPECT_TRUE(logged(" GET /plimsek/nothing-here 404 ")) << lines[1];
  // Control characters from the network never reach the terminal as they are.
  EXPECT_TRUE(logged("/plimsek/zorvilog?two\\x0Alines 200")) << lines[2];
}

// Three requests on one connection get tickets 1, 2 and 3, so the connection stays open and the
// same service counter serves all three.
TEST(HttpService, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer server;
  zorvi::testing::UniqueFd fd = zorvi::testing::ConnectLoopback(server.port());
  std::string buffer;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testing::SendBytes(fd.get(), EngineGet(kHost, "plimsek/PlimsekServer/ticket/ra")));
    RawResponse response;
    ASSERT_TRUE(testing::ReadResponse(fd.get(), &buffer, &response));
    EXPECT_EQ(response.body, std::to_string(i) + ",0,n");
  }
}

}  // namespace
}  // namespace zorvi::testserver
