// What keeps pages apart and the agent safe from them: connection ids that never repeat, records
// that go with their connection, one test at a time, file requests within limits, a peer that
// stops reading, the origin and server allow-lists, and UTF-8 in every text frame.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "host/agent_host.h"
#include "testing/loopback.h"
#include "tests/e2e/agent_fixture.h"
#include "testserver/server.h"

namespace zorvi::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kVersionAnswer = "%%0101000999010200005.46";
const std::string kBusy =
    "%%010100050001020000The test is busy. Please wait then refresh the page and try again.";
const std::vector<std::string> kClosing = {"%%010100010201020000", "%%010100010701020000",
                                           "%%010100012001020000"};

bool StartsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

// Waits until done() holds, at most timeout_ms; its last answer.
bool Eventually(const std::function<bool()>& done, int timeout_ms = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t RecordCount() {
  auto instance = host::CurrentInstanceForTesting();
  return instance ? instance->records().size() : 0;
}

// A reference server with its speed ports, for tests that need a test to run for a while.
class ServerFixture {
 public:
  ServerFixture() {
    testserver::ServerSettings s;
    s.port = 0;
    s.quiet = true;
    s.xfer = 100000000000ull;
    s.speed.download_listen = 0;
    s.speed.upload_listen = 0;
    server_ = std::make_unique<testserver::Server>(s);
    std::string error;
    if (!server_->Start(&error)) throw std::runtime_error(error);
    text_ = "127.0.0.1:" + std::to_string(server_->http_port());
  }
  ~ServerFixture() { server_->Stop(); }
  const std::string& text() const { return text_; }
  // A download-only speed test of duration_ms against this server.
  std::string SpeedParams(int duration_ms) const {
    return "testtype=speed&testto=" + text_ + "&testtime=" + std::to_string(duration_ms) +
           "&doupload=no";
  }

 private:
  std::unique_ptr<testserver::Server> server_;
  std::string text_;
};

class ReconnectTest : public ::testing::TestWithParam<bool> {};

// The old page's test ends with it; a page that connects then (and on Linux gets the same
// descriptor number back) hears nothing of it and inherits none of its settings.
TEST_P(ReconnectTest, ANewPageHearsNothingOfTheOldPagesTest) {
  const bool secure = GetParam();
  ServerFixture server;
  RunningAgent agent;
  {
    PageConnection old_page;
    ASSERT_TRUE(old_page.Connect(agent.url(secure)));
    ASSERT_TRUE(old_page.SendRequest(10, 0, "*", "dh=" + server.text()));
    ASSERT_TRUE(old_page.SendRequest(12, 0, server.SpeedParams(3000)));
    // The test runs: its progress flows to the old page.
    const auto seen =
        old_page.Until([](const std::string& m) { return StartsWith(m, "%%010100010401020023"); });
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(StartsWith(seen.back(), "%%010100010401020023"));
    old_page.client().Close();
  }
  ASSERT_TRUE(Eventually([] { return RecordCount() == 0; }))
      << "the closed connection's record must go with it";

  PageConnection new_page;
  ASSERT_TRUE(new_page.Connect(agent.url(secure)));
  // Silence while the old test still runs and ends (it was asked for 3 s).
  const auto quiet_until = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < quiet_until) {
    const std::optional<std::string> m = new_page.Next(100);
    EXPECT_FALSE(m.has_value()) << "the new page received: " << *m;
    if (m) break;
  }
  // Its own record starts empty: no server choice, no proxy flag of the old page.
  ASSERT_TRUE(new_page.SendRequest(99, 0));
  EXPECT_EQ(new_page.Next(), kVersionAnswer);
  const auto records = host::CurrentInstanceForTesting()->records().Snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].server, "");
  EXPECT_EQ(records[0].proxy_flag, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ReconnectTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Tls" : "Plain";
                         });

// A page that goes away mid-test (a reload, a closed tab, a cancel) takes its test along: the
// next page's test gets the slot long before the old one would have ended (2 x 30 s).
TEST(PageGoneE2eTest, ThePagesTestIsTerminatedAndTheNextTestRuns) {
  ServerFixture server;
  RunningAgent agent;
  {
    PageConnection old_page;
    ASSERT_TRUE(old_page.Connect(agent.url()));
    ASSERT_TRUE(
        old_page.SendRequest(12, 0, "testtype=speed&testto=" + server.text() + "&testtime=30000"));
    const auto seen =
        old_page.Until([](const std::string& m) { return StartsWith(m, "%%010100010401020023"); });
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(StartsWith(seen.back(), "%%010100010401020023"));
    old_page.client().Close();
  }
  const auto closed_at = Clock::now();
  PageConnection new_page;
  ASSERT_TRUE(new_page.Connect(agent.url(true)));
  std::string answer;
  for (int attempt = 0; attempt < 10 && answer.empty(); ++attempt) {
    ASSERT_TRUE(new_page.SendRequest(12, 0, server.SpeedParams(1000)));
    const auto seen = new_page.Until(
        [](const std::string& m) {
          return m == kBusy || StartsWith(m, "%%010100010701020000100&dir=d");
        },
        20000);
    ASSERT_FALSE(seen.empty());
    if (seen.back() == kBusy) {
      // The old test is still ending: the busy answer's closing messages, then ask again.
      new_page.Until([](const std::string& m) { return m == kClosing[2]; });
      continue;
    }
    answer = seen.back();
  }
  EXPECT_TRUE(StartsWith(answer, "%%010100010701020000100&dir=d")) << answer;
  EXPECT_LT(Clock::now() - closed_at, std::chrono::seconds(20))
      << "the old test ran on instead of ending with its page";
}

TEST(ConnectionRecordsE2eTest, EveryClosedConnectionTakesItsRecordAlong) {
  RunningAgent agent;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<PageConnection>> pages;
    for (int i = 0; i < 10; ++i) {
      pages.push_back(std::make_unique<PageConnection>());
      ASSERT_TRUE(pages.back()->Connect(agent.url(i % 2 == 1)));
      ASSERT_TRUE(pages.back()->SendRequest(99, 0));
      ASSERT_EQ(pages.back()->Next(), kVersionAnswer);
    }
    EXPECT_EQ(RecordCount(), 10u);
    pages.clear();
    EXPECT_TRUE(Eventually([] { return RecordCount() == 0; })) << "round " << round;
  }
}

// Two pages ask for a test at the same moment: one runs it to its report id, the other hears
// the busy text and the three closing messages, and neither sees the other's messages.
TEST(OneTestAtATimeE2eTest, TwoPagesStartingAtOnceGetOneTestAndOneBusyAnswer) {
  ServerFixture server;
  RunningAgent agent;
  PageConnection a, b;
  ASSERT_TRUE(a.Connect(agent.url()));
  ASSERT_TRUE(b.Connect(agent.url(true)));
  // Long enough that the second request's wait for the slot runs out first.
  std::thread start_a([&] { a.SendRequest(12, 0, server.SpeedParams(3000)); });
  std::thread start_b([&] { b.SendRequest(12, 0, server.SpeedParams(3000)); });
  start_a.join();
  start_b.join();
  auto ran = [](const std::vector<std::string>& m) {
    return !m.empty() && StartsWith(m.back(), "%%030100012001020000");
  };
  const auto got_a = a.Until([](const std::string& m) {
    return StartsWith(m, "%%030100012001020000") || m == kClosing[2];
  });
  const auto got_b = b.Until([](const std::string& m) {
    return StartsWith(m, "%%030100012001020000") || m == kClosing[2];
  });
  const bool a_ran = ran(got_a);
  const bool b_ran = ran(got_b);
  ASSERT_NE(a_ran, b_ran) << "exactly one test runs";
  const auto& refused = a_ran ? got_b : got_a;
  const auto& complete = a_ran ? got_a : got_b;
  EXPECT_EQ(refused, (std::vector<std::string>{kBusy, kClosing[0], kClosing[1], kClosing[2]}));
  // The test that ran has its own whole sequence: created, started, result, audit, report id.
  ASSERT_GE(complete.size(), 5u);
  EXPECT_EQ(complete.front(), "Speed test created");
  int audits = 0;
  for (const std::string& m : complete) audits += StartsWith(m, "%%010100015001020000&ad=");
  EXPECT_EQ(audits, 1);
  // Once it has ended, the other page may run its own.
  auto& other = a_ran ? b : a;
  ASSERT_TRUE(other.SendRequest(12, 0, server.SpeedParams(300)));
  EXPECT_TRUE(ran(other.Until([](const std::string& m) {
    return StartsWith(m, "%%030100012001020000") || m == kClosing[2];
  })));
}

// A page that stops reading while the agent writes it a large message: after the send limit
// its connection ends; every other page is served all along.
TEST(SlowReaderE2eTest, APeerThatStopsReadingLosesOnlyItsOwnConnection) {
  testing::TempDir files;
  // Binary, so it goes as hexadecimal: 20 MB of frames, more than the socket buffers hold.
  ASSERT_TRUE(testing::WriteFileBytes(files.File("big.bin"), std::string(10000000, '\x01')));
  testserver::ServerSettings s;
  s.port = 0;
  s.quiet = true;
  s.files_dir = files.path();
  testserver::Server server(s);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string server_text = "127.0.0.1:" + std::to_string(server.http_port());
  RunningAgent agent;
  {
    // A page that never reads again: the agent's 10 MB frames cannot get through.
    PageConnection stalled;
    ASSERT_TRUE(stalled.Connect(agent.url()));
    ASSERT_TRUE(stalled.SendRequest(10, 0, "*", "dh=" + server_text));
    ASSERT_TRUE(stalled.SendRequest(11, 0, "", "plimsek/big.bin"));
    PageConnection other;
    ASSERT_TRUE(other.Connect(agent.url()));
    // The other page is answered at once, again and again, while the stalled one blocks.
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
      ASSERT_TRUE(other.SendRequest(99, 0));
      ASSERT_EQ(other.Next(2000), kVersionAnswer);
    }
    // The agent gives up on the stalled connection after its send limit (10 s) and drops it.
    EXPECT_TRUE(Eventually([] { return RecordCount() == 1; }, 30000))
        << "the stalled connection's record is still there";
    ASSERT_TRUE(other.SendRequest(99, 0));
    EXPECT_EQ(other.Next(2000), kVersionAnswer);
  }
  server.Stop();
}

TEST(FileRequestLimitE2eTest, RequestsBeyondTheLimitAreAnsweredAtOnceWithTheFailure) {
  testing::TempDir files;
  ASSERT_TRUE(testing::WriteFileBytes(files.File("f.txt"), std::string(6000000, 'f')));
  testserver::ServerSettings s;
  s.port = 0;
  s.quiet = true;
  s.files_dir = files.path();
  testserver::Server server(s);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RunningAgent agent;
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  ASSERT_TRUE(page.SendRequest(10, 0, "*", "dh=127.0.0.1:" + std::to_string(server.http_port())));
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(page.SendRequest(11, 0, "", "plimsek/f.txt"));
  int last_chunks = 0, refused = 0;
  page.Until(
      [&](const std::string& m) {
        if (StartsWith(m, "%%010100020021020") && m.find("&eof=yes&") != std::string::npos) {
          ++last_chunks;
        }
        if (StartsWith(m, "%%010100051001020") && m.find("(503)") != std::string::npos) {
          ++refused;
        }
        return last_chunks + refused == kRequests;
      },
      60000);
  EXPECT_EQ(last_chunks + refused, kRequests);
  EXPECT_GE(last_chunks, 1);
  EXPECT_GE(refused, 1) << "twelve at once cannot all run";
  server.Stop();
}

// The raw upgrade request with an Origin header; the status code of the answer and, for a
// 101, the first frame the agent sends once the client has sent its close (an allowed page gets
// the close's plain answer, a refused one the agent's own close, sent before anything else).
struct UpgradeResult {
  int status = -1;
  std::string first_frame;
};
UpgradeResult Upgrade(int port, const std::string& origin) {
  UpgradeResult result;
  platform::UniqueFd fd = testing::ConnectLoopback(static_cast<uint16_t>(port));
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "\r\n";
  if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return result;
  std::string answer;
  bool close_sent = false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    const size_t head_end = answer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      result.status = std::atoi(answer.c_str() + 9);
      if (result.status != 101) return result;
      if (!close_sent) {
        static constexpr char kMaskedClose[] = {'\x88', '\x80', 0, 0, 0, 0};
        send(fd.get(), kMaskedClose, sizeof(kMaskedClose), MSG_NOSIGNAL);
        close_sent = true;
      }
      const std::string frames = answer.substr(head_end + 4);
      if (frames.size() >= 2 && frames.size() >= 2 + static_cast<size_t>(frames[1] & 0x7F)) {
        result.first_frame = frames.substr(0, 2 + static_cast<size_t>(frames[1] & 0x7F));
        return result;
      }
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 500) != 1) continue;
    char buffer[256];
    const ssize_t n = recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return result;
}

// Entries and origins compare in their normal form (case of scheme and host, default port, one
// trailing slash); a refused page is accepted and closed at once with 1008 "origin not
// allowed", which its browser shows it, where a refused handshake would look like no agent.
TEST(AllowListE2eTest, OriginsOnTheListConnectOthersAreClosedWith1008) {
  RunningAgent agent([](host::AgentSettings* s) {
    s->allowed_origins = {"HTTPS://Tests.Example.NET/", "http://127.0.0.1:8080",
                          "https://other.example:443"};
  });
  const std::string refused = std::string("\x88\x14\x03\xF0", 4) + "origin not allowed";
  const std::string plain_close("\x88\x00", 2);
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://tests.example.net", true},
      {"https://TESTS.example.net:443", true},
      {"https://tests.example.net/", true},
      {"http://127.0.0.1:8080", true},
      {"https://other.example", true},
      {"", true},  // a local program: browsers always send an Origin
      {"https://evil.example", false},
      {"https://tests.example.net.evil.example", false},
      {"http://tests.example.net", false},
      {"https://tests.example.net:8443", false},
      {"http://127.0.0.1", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    const UpgradeResult r = Upgrade(agent.plain_port(), c.origin);
    EXPECT_EQ(r.status, 101) << c.origin;
    EXPECT_EQ(r.first_frame, c.allowed ? plain_close : refused) << c.origin;
  }
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  ASSERT_TRUE(page.SendRequest(99, 0));
  EXPECT_EQ(page.Next(), kVersionAnswer);
}

TEST(AllowListE2eTest, WithoutAListEveryOriginConnects) {
  RunningAgent agent;
  EXPECT_EQ(Upgrade(agent.plain_port(), "https://any.example").first_frame,
            std::string("\x88\x00", 2));
}

TEST(AllowListE2eTest, ServersOffTheListCannotBeSelectedOrTested) {
  RunningAgent agent([](host::AgentSettings* s) {
    s->allowed_servers = {"127.0.0.1", "tests.example.net:80"};
  });
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  ASSERT_TRUE(page.SendRequest(10, 0, "*", "dh=evil.example:80"));
  ASSERT_TRUE(page.SendRequest(99, 0));
  ASSERT_EQ(page.Next(), kVersionAnswer);
  auto server_of_the_page = [] {
    const auto records = host::CurrentInstanceForTesting()->records().Snapshot();
    return records.empty() ? std::string("?") : records[0].server;
  };
  EXPECT_EQ(server_of_the_page(), "") << "a refused selection changes nothing";
  ASSERT_TRUE(page.SendRequest(10, 0, "*", "dh=127.0.0.1:8080"));
  ASSERT_TRUE(page.SendRequest(99, 0));
  ASSERT_EQ(page.Next(), kVersionAnswer);
  EXPECT_EQ(server_of_the_page(), "127.0.0.1:8080") << "a host on the list allows every port";

  // A test against a server off the list: the invalid-parameter answer and the closing three.
  ASSERT_TRUE(page.SendRequest(12, 0, "testtype=speed&testto=tests.example.net:8080"));
  EXPECT_EQ(page.Next(),
            "%%010100040001020000The parameters used for the test are invalid. "
            "Please contact the test provider and report the issue.");
  for (const std::string& m : kClosing) EXPECT_EQ(page.Next(), m);
  // A server on the list passes the check (the wrongly cased type then ends it, unrun).
  ASSERT_TRUE(page.SendRequest(12, 0, "testtype=Speed&testto=tests.example.net:80"));
  for (const std::string& m : kClosing) EXPECT_EQ(page.Next(), m);
}

// A page reaches nothing more private than itself: its Origin (resolved by the agent) against
// the address each target resolves to, whatever the allow-list of test servers adds. The
// targets are only selected (type 10, which contacts nothing) or refused before a test starts,
// so no address outside loopback is ever contacted.
TEST(AddressSpaceE2eTest, OriginsAgainstTargetsAndTheServerList) {
  testserver::ServerSettings settings;
  settings.port = 0;
  settings.quiet = true;
  testserver::Server server(settings);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string port = std::to_string(server.http_port());
  const std::string loopback = "127.0.0.1:" + port;
  const std::string by_name = "localhost:" + port;  // a name that resolves to loopback
  const std::string lan = "10.1.2.3:80";
  const std::string metadata = "169.254.169.254:80";
  const std::string public_server = "203.0.113.7:80";
  const std::string baseline = "203.0.113.9:80";  // public: every page may select it

  struct Row {
    const char* origin;  // "" : no Origin header (a local program)
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
  };
  const std::vector<Row> without_list = {
      {"", {loopback, by_name, lan, metadata, public_server}, {}},
      {"http://127.0.0.1:8000", {loopback, by_name, lan, metadata, public_server}, {}},
      {"http://LOCALHOST:8000/", {loopback, by_name, lan, metadata, public_server}, {}},
      {"http://192.168.1.10", {lan, metadata, public_server}, {loopback, by_name}},
      {"https://203.0.113.5", {public_server}, {loopback, by_name, lan, metadata}},
      {"null", {public_server}, {loopback, by_name, lan, metadata}},
  };
  // Listed servers whatever the origin; anything else is off the list.
  const std::vector<Row> with_list = {
      {"https://203.0.113.5", {loopback, metadata}, {by_name, lan, public_server}},
      {"http://192.168.1.10", {loopback, metadata}, {by_name, lan, public_server}},
      {"", {loopback, metadata}, {by_name, lan, public_server}},
  };
  auto server_of_the_page = [] {
    const auto records = host::CurrentInstanceForTesting()->records().Snapshot();
    return records.size() == 1 ? records[0].server : std::string("?");
  };
  for (const bool listed : {false, true}) {
    RunningAgent agent([&](host::AgentSettings* s) {
      if (listed) s->allowed_servers = {"127.0.0.1", "169.254.169.254:80", "203.0.113.9"};
    });
    for (const Row& row : listed ? with_list : without_list) {
      // The previous row's page has gone once its record has.
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!host::CurrentInstanceForTesting()->records().Snapshot().empty() &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      PageConnection page;
      ASSERT_TRUE(page.ConnectAs(agent.url(), row.origin)) << row.origin;
      auto select = [&](const std::string& target) {
        page.SendRequest(10, 0, "*", "dh=" + target);
        page.SendRequest(99, 0);
        EXPECT_EQ(page.Next(), kVersionAnswer);
        return server_of_the_page();
      };
      for (const std::string& target : row.allowed) {
        ASSERT_EQ(select(baseline), baseline);
        EXPECT_EQ(select(target), target) << row.origin << " selects " << target;
      }
      for (const std::string& target : row.refused) {
        ASSERT_EQ(select(baseline), baseline);
        EXPECT_EQ(select(target), baseline) << row.origin << " must not select " << target;
      }
    }
  }

  // A test against a target too private for the page is refused as an unlisted server is: the
  // invalid-parameter answer and the closing three, and one line on standard error.
  RunningAgent agent;
  PageConnection page;
  ASSERT_TRUE(page.ConnectAs(agent.url(), "https://203.0.113.5"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(page.SendRequest(12, 0, "testtype=speed&testto=" + loopback));
  EXPECT_EQ(page.Next(),
            "%%010100040001020000The parameters used for the test are invalid. "
            "Please contact the test provider and report the issue.");
  for (const std::string& m : kClosing) EXPECT_EQ(page.Next(), m);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zorvi: Test server " + loopback +
                     " (127.0.0.1) is loopback, more private "
                     "than the page's public origin"),
            std::string::npos)
      << err;
  // A loopback page passes the check (the wrongly cased type then ends it, unrun).
  PageConnection local;
  ASSERT_TRUE(local.ConnectAs(agent.url(), "http://127.0.0.1:8000"));
  ASSERT_TRUE(local.SendRequest(12, 0, "testtype=Speed&testto=" + loopback));
  for (const std::string& m : kClosing) EXPECT_EQ(local.Next(), m);
  server.Stop();
}

// test.txt in Latin-1 comes to the page as the same characters in UTF-8: a browser would drop
// the connection on the raw bytes.
TEST(Utf8E2eTest, PreparedTextInLatin1ArrivesAsUtf8) {
  RunningAgent agent;
  {
    std::ofstream out("test.txt", std::ios::binary);
    out << "caf\xE9 cr\xE8me \xA9";
  }
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  ASSERT_TRUE(page.SendRequest(13, 0));
  const std::optional<std::string> text = page.Next();
  std::remove("test.txt");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "caf\xC3\xA9 cr\xC3\xA8me \xC2\xA9");
  ASSERT_TRUE(page.SendRequest(99, 0));
  EXPECT_EQ(page.Next(), kVersionAnswer) << "the connection is still open";
}

// Seconds until the agent closes a connection that sends `bytes` one every 500 ms (after
// `first`, sent at once); -1 when it is still open after limit_s.
double SecondsUntilClosed(int port, const std::string& first, const std::string& bytes,
                          double limit_s) {
  platform::UniqueFd fd = testing::ConnectLoopback(static_cast<uint16_t>(port));
  const auto start = Clock::now();
  send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL);
  size_t next = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < limit_s) {
    if (next < bytes.size()) send(fd.get(), &bytes[next++], 1, MSG_NOSIGNAL);
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 500) == 1) {
      char sink[4096];
      const ssize_t n = recv(fd.get(), sink, sizeof(sink), 0);
      if (n <= 0) return std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  return -1;
}

// Clients that trickle, or send what is no TLS, lose their own connection within its time
// limit (10 s); a well-behaved page is served all the while.
TEST(SlowClientE2eTest, TricklingAndGarbageEndOnlyTheirOwnConnections) {
  RunningAgent agent;
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  double request = 0, frame = 0, tls = 0;
  std::thread a([&] { request = SecondsUntilClosed(agent.plain_port(), "", upgrade, 20); });
  std::thread b([&] {
    // A masked text frame of 100 bytes, its header at once and its payload a byte at a time.
    frame = SecondsUntilClosed(agent.plain_port(), upgrade + std::string("\x81\xE4\0\0\0\0", 6),
                               std::string(100, 'x'), 20);
  });
  std::thread c([&] {
    tls = SecondsUntilClosed(agent.secure_port(), "this is no TLS record at all\r\n\r\n",
                             std::string(50, '?'), 20);
  });
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    ASSERT_TRUE(page.SendRequest(99, 0));
    ASSERT_EQ(page.Next(2000), kVersionAnswer);
  }
  a.join();
  b.join();
  c.join();
  EXPECT_GT(request, 9.0);
  EXPECT_LT(request, 16.0) << "a request sent a byte at a time";
  EXPECT_GT(frame, 9.0);
  EXPECT_LT(frame, 16.0) << "a frame sent a byte at a time";
  EXPECT_GE(tls, 0.0);
  EXPECT_LT(tls, 16.0) << "bytes that are no TLS";
  ASSERT_TRUE(page.SendRequest(99, 0));
  EXPECT_EQ(page.Next(), kVersionAnswer);
}

}  // namespace
}  // namespace zorvi::e2e
