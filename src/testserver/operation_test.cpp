// The built plimsek-server as an operator runs it: its configuration file, its store location
// checked at start, the admin listener's token, draining on SIGTERM, the log reopened on
// SIGHUP, IPv6, and a full disk under its SQLite file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/testserver/raw_client.h"
#include "testing/testserver/server_process.h"
#include "testing/testserver/test_client.h"

namespace zorvi::testserver {
namespace {

using testing::EngineGet;
using testing::EnginePost;
using testing::Exchange;
using testing::RawResponse;

class Server : public testing::ServerProcess {
 public:
  explicit Server(std::vector<std::string> args)
      : ServerProcess(PLIMSEK_SERVER_PATH, std::move(args)) {}
  // The HTTP port of the "listening on 127.0.0.1:" line; 0 when it did not come.
  uint16_t Port() {
    const std::string port = WaitForListeningPort();
    return port.empty() ? 0 : static_cast<uint16_t>(std::stoi(port));
  }
};

RawResponse Get(uint16_t port, const std::string& path, const std::string& extra_header = "") {
  std::string request = EngineGet("127.0.0.1", path);
  if (!extra_header.empty()) request.insert(request.size() - 2, extra_header + "\r\n");
  return Exchange(port, request);
}

TEST(Operation, TheConfigurationFileIsReadAndAnUnknownKeyNamed) {
  zorvi::testing::TempDir dir;
  const std::string conf = dir.File("plimsek-server.conf");
  ASSERT_TRUE(zorvi::testing::WriteFileBytes(
      conf,
      "# a comment\nport = 0\nquiet = true\nserver-name = from-file\nticket-delay = 750\n"
      "route-allow = 10.0.0.0/8\nroute-allow = 10.1.0.0/16\n"));
  {
    Server server({"--config", conf});
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0) << server.err();
    EXPECT_EQ(Get(port, "plimsek/PlimsekServer/ticket").body, "1,750,n");
    EXPECT_TRUE(server.WaitForError(" as from-file\n")) << server.err();
  }
  {
    // The command line wins over the file.
    Server server({"--config", conf, "--server-name", "from-line"});
    ASSERT_NE(server.Port(), 0) << server.err();
    EXPECT_TRUE(server.WaitForError(" as from-line\n")) << server.err();
  }
  struct Case {
    std::string text;
    std::string said;
  };
  const Case bad[] = {
      {"port = 0\nbogus-key = 1\n", "unknown key: bogus-key"},
      {"port = 0\n[section]\nport = 1\n", "unknown section: section"},
      {"port = 99999\n", "--port"},
      {"store = postgresql://db:notaport/reports\n", "port notaport is not a number"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(conf, c.text));
    Server server({"--config", conf});
    EXPECT_EQ(server.WaitForExit(), 2);
    EXPECT_NE(server.err().find(c.said), std::string::npos) << server.err();
    EXPECT_EQ(server.out().find("listening"), std::string::npos);
  }
  Server missing({"--config", dir.File("no-such.conf")});
  EXPECT_EQ(missing.WaitForExit(), 2);
}

TEST(Operation, AStoreThatCannotBeReachedIsNoStartFailureButNotReady) {
  zorvi::testing::TempDir dir;  // no database listens here
  Server server({"--port", "0", "--quiet", "--store-retry-ms", "100", "--store",
                 "postgresql://postgres@/postgres?host=" + dir.path() + "&port=5432"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.err();
  const uint16_t admin = server.WaitForAdminPort();
  ASSERT_NE(admin, 0);
  EXPECT_TRUE(server.WaitForError("not ready: store unavailable: cannot connect to postgresql://"))
      << server.err();
  EXPECT_EQ(Get(admin, "/healthz").status, 200);
  const RawResponse ready = Get(admin, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body.rfind("not ready: store unavailable: cannot connect to postgresql://", 0),
            0u)
      << ready.body;
  // A post it cannot store gets no answer at all.
  EXPECT_EQ(
      Exchange(port, EnginePost("127.0.0.1", "plimsek/PlimsekServer/report", "plugin=x")).status,
      0);
  // A URI that is not one is a bad command line.
  Server malformed({"--port", "0", "--store", "postgresql://[::1/reports"});
  EXPECT_EQ(malformed.WaitForExit(), 2);
  EXPECT_NE(malformed.err().find("--store: malformed PostgreSQL URI"), std::string::npos)
      << malformed.err();
}

TEST(Operation, TheAdminListenerOffLoopbackWantsItsToken) {
  zorvi::testing::TempDir dir;
  ASSERT_TRUE(zorvi::testing::WriteFileBytes(dir.File("token"), "s3cret-token\n"));
  Server server({"--port", "0", "--quiet", "--admin-address", "0.0.0.0:0", "--admin-token-file",
                 dir.File("token")});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.err();
  const uint16_t admin = server.WaitForAdminPort();
  ASSERT_NE(admin, 0) << server.out();
  for (const char* path : {"/metrics", "/healthz", "/readyz", "/inspect/reports", "/nothing"}) {
    const RawResponse none = Get(admin, path);
    EXPECT_EQ(none.status, 401) << path;
    ASSERT_NE(none.Header("WWW-Authenticate"), nullptr) << path;
    EXPECT_EQ(Get(admin, path, "Authorization: Bearer wrong-token").status, 401) << path;
    EXPECT_EQ(Get(admin, path, "Authorization: Bearer s3cret-token-and-more").status, 401) << path;
  }
  EXPECT_EQ(Get(admin, "/metrics", "Authorization: Bearer s3cret-token").status, 200);
  EXPECT_EQ(Get(admin, "/inspect/reports", "Authorization: bearer s3cret-token").status, 200);
  EXPECT_EQ(Get(admin, "/nothing", "Authorization: Bearer s3cret-token").status, 404);
  // The public port serves none of it.
  for (const char* path : {"/inspect/reports", "/inspect/report?id=1", "/metrics", "/readyz"}) {
    EXPECT_EQ(Get(port, path).status, 404) << path;
  }
  // Off loopback, no token is no start.
  Server open({"--port", "0", "--admin-address", "0.0.0.0:0"});
  EXPECT_EQ(open.WaitForExit(), 2);
  EXPECT_NE(open.err().find("needs a token"), std::string::npos) << open.err();
}

// SIGTERM: unready, no new tickets, the running transfer goes on to its end, then exit 0.
TEST(Operation, SigtermDrainsRunningTransfersAndRefusesNewTests) {
  Server server({"--port", "0", "--quiet", "--rate-limit", "8000000", "--drain-seconds", "30"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.err();
  const uint16_t admin = server.WaitForAdminPort();
  testing::RawClient download(port);
  ASSERT_TRUE(download.Send("GET /plimsek/data.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(download.ReadAtLeast(100000));
  EXPECT_EQ(Get(port, "plimsek/PlimsekServer/ticket").body, "1,0,n");

  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitForError("SIGTERM, draining (at most 30 s)")) << server.err();
  const RawResponse ready = Get(admin, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "not ready: draining\n");
  EXPECT_EQ(Get(port, "plimsek/PlimsekServer/ticket").body, "MAX");
  // The transfer that runs is not cut: well past the quiet time it still flows.
  EXPECT_EQ(server.WaitForExit(2500), -1) << "it stopped with a transfer running";
  const size_t so_far = download.received().size();
  EXPECT_TRUE(download.ReadAtLeast(so_far + 200000));
  const std::string metrics = Get(admin, "/metrics").body;
  EXPECT_NE(metrics.find("\nplimsek_tests_running{kind=\"speed_download\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.find("\nplimsek_refusals_total{reason=\"draining\"} 1\n"), std::string::npos)
      << metrics;
  download.Close();
  // The client took a ticket: the server waits for its report, as an agent posts one after
  // its last transfer, and goes once it is stored.
  EXPECT_EQ(server.WaitForExit(2500), -1) << "it stopped before the client's report";
  EXPECT_EQ(Exchange(port, EnginePost("127.0.0.1", "plimsek/PlimsekServer/report", "plugin=speed"))
                .status,
            200);
  EXPECT_EQ(server.WaitForExit(15000), 0) << server.err();
}

TEST(Operation, ASecondSigtermStopsAtOnce) {
  Server server({"--port", "0", "--quiet", "--rate-limit", "8000000"});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.err();
  testing::RawClient download(port);
  ASSERT_TRUE(download.Send("GET /plimsek/data.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(download.ReadAtLeast(100000));
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitForError("draining")) << server.err();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(5000), 0) << server.err();
  EXPECT_NE(server.err().find("SIGTERM, stopping"), std::string::npos) << server.err();
  EXPECT_TRUE(download.ReadUntilClosed());
}

TEST(Operation, SighupReopensTheLogFile) {
  zorvi::testing::TempDir dir;
  const std::string log = dir.File("requests.log");
  Server server({"--port", "0", "--log-file", log});
  const uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.err();
  Get(port, "/plimsek/first");
  // A rotation moves the file away; the server goes on writing to it until told.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  Get(port, "/plimsek/second");
  // A request's line is written once its answer is out, so the client may be faster than it:
  // both lines must have landed before the SIGHUP for the test to say where they belong.
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    const std::string text = zorvi::testing::ReadFileBytes(log + ".1");
    written = text.find("/plimsek/first ") != std::string::npos &&
              text.find("/plimsek/second ") != std::string::npos;
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(written) << zorvi::testing::ReadFileBytes(log + ".1");
  server.Signal(SIGHUP);
  // The reopen happens on the server's own time: ask until a line lands in the new file.
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    Get(port, "/plimsek/third");
    reopened = zorvi::testing::ReadFileBytes(log).find("/plimsek/third") != std::string::npos;
  }
  EXPECT_TRUE(reopened);
  const std::string old = zorvi::testing::ReadFileBytes(log + ".1");
  EXPECT_NE(old.find(" GET /plimsek/first 404 "), std::string::npos) << old;
  EXPECT_NE(old.find(" GET /plimsek/second 404 "), std::string::npos) << old;
  EXPECT_EQ(zorvi::testing::ReadFileBytes(log).find("/plimsek/first"), std::string::npos);
  EXPECT_EQ(server.err().find(" GET /plimsek/"), std::string::npos) << "none on standard error";
}

// "::" listens for IPv6 and IPv4 alike; IPv4 clients are shown as IPv4 addresses.
TEST(Operation, TheAnyIpv6AddressServesBothFamilies) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool ipv6 =
      probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) == 0;
  if (probe >= 0) close(probe);
  if (!ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback";

  Server server({"--address", "::", "--port", "0", "--quiet"});
  const std::string port_text = server.WaitForLine("plimsek-server listening on [::]:");
  ASSERT_FALSE(port_text.empty()) << server.out() << server.err();
  const auto port = static_cast<uint16_t>(std::stoi(port_text));
  const RawResponse v4 = Get(port, "plimsek/PlimsekServer/pkz");
  EXPECT_NE(v4.body.find("pkz.clientip=127.0.0.1\n"), std::string::npos) << v4.body;

  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 to = loopback;
  to.sin6_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const std::string request = EngineGet("127.0.0.1", "plimsek/PlimsekServer/pkz");
  ASSERT_TRUE(testing::SendBytes(fd, request));
  std::string buffer;
  RawResponse v6;
  ASSERT_TRUE(testing::ReadResponse(fd, &buffer, &v6));
  close(fd);
  EXPECT_NE(v6.body.find("pkz.clientip=::1\n"), std::string::npos) << v6.body;
}

// A full disk under the SQLite file: the post that does not fit is refused as the agent
// repeats (no answer), every acknowledged report is there whole, and readiness says why.
TEST(Operation, AFullDiskRefusesPostsWhole) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a small file system of its own";
  }
  zorvi::testing::TempDir dir;
  // A 512 KiB file system in a mount namespace of the server's own: gone when it ends.
  testing::ServerProcess server(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs -o size=512k zorvi-full " + dir.path() + " && exec " + PLIMSEK_SERVER_PATH +
           " --port 0 --quiet --store-retry-ms 200 --db " + dir.path() + "/reports.db"});
  const std::string port_text = server.WaitForListeningPort();
  ASSERT_FALSE(port_text.empty()) << server.err();
  const auto port = static_cast<uint16_t>(std::stoi(port_text));
  const uint16_t admin = server.WaitForAdminPort();
  const std::string body = "plugin=speed&sid=rta.&detail.console=" + std::string(20000, 'x');
  std::vector<std::string> acknowledged;
  int refused_status = -1;
  for (int i = 0; i < 100; ++i) {
    const RawResponse r =
        Exchange(port, EnginePost("127.0.0.1", "plimsek/PlimsekServer/report", body));
    if (r.status != 200) {
      refused_status = r.status;
      break;
    }
    acknowledged.push_back(r.body);
  }
  ASSERT_EQ(refused_status, 0) << "the disk never filled, or the refusal had an answer";
  ASSERT_FALSE(acknowledged.empty());
  const RawResponse ready = Get(admin, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_NE(ready.body.find("full"), std::string::npos) << ready.body;
  const auto stored = nlohmann::json::parse(Get(admin, "/inspect/reports").body);
  ASSERT_EQ(stored.size(), acknowledged.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i]["body"], body) << i;
    const std::string id = std::to_string(stored[i]["id"].get<int64_t>());
    EXPECT_EQ(acknowledged[i], "pkzid=" + id + "&testid=" + id);
  }
}

}  // namespace
}  // namespace zorvi::testserver
