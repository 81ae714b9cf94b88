// The listener over real loopback sockets, plain and TLS.
#include "wsserver/web_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "testing/loopback.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "wsserver/ws_peer_fixture.h"

namespace zorvi::wsserver {
namespace {

using Clock = std::chrono::steady_clock;
using testing::MaskedFrame;
using testing::ScopedAgentLog;
using testing::UpgradeRequest;
using testing::WaitFor;
using testing::WsPeer;

// What a router was given: each message with its connection id.
using Routed = std::vector<std::pair<int, std::string>>;

// A listener on an ephemeral port whose router echoes every message back through
// DeliverMessage, the way the host answers a page, and records what it routed.
class EchoServer {
 public:
  // server_ is built in the body, after mutex_ and routed_ exist. self_ stays null until server_
  // is stored, so an early routed message is recorded but not echoed.
  explicit EchoServer(bool secure, int port = 0) {
    server_ =
        std::make_unique<WebServer>(port, secure, "127.0.0.1", [this](int id, std::string_view t) {
          {
            MutexLock lock(&mutex_);
            routed_.emplace_back(id, std::string(t));
          }
          WebServer* self = self_.load();
          if (self != nullptr) self->DeliverMessage(id, t);
        });
    self_.store(server_.get());
  }
  // Members are destroyed after this body runs, so clearing self_ first makes any router call
  // during the server's teardown skip DeliverMessage.
  ~EchoServer() { self_.store(nullptr); }
  WebServer& operator*() { return *server_; }
  WebServer* operator->() { return server_.get(); }
  // Returns a copy taken under the lock, so callers can inspect it while server threads keep
  // appending.
  Routed routed() {
    MutexLock lock(&mutex_);
    return routed_;
  }

 private:
  std::atomic<WebServer*> self_{nullptr};
  Mutex mutex_;
  Routed routed_ GUARDED_BY(mutex_);
  std::unique_ptr<WebServer> server_;
};

// Sends one masked text frame (opcode 1) and expects the same text back as an unfragmented text
// frame.
void ExpectEcho(WsPeer* peer, const std::string& text) {
  ASSERT_TRUE(peer->Send(MaskedFrame(1, text)));
  int opcode = -1;
  std::string payload;
  ASSERT_TRUE(peer->ReadFrame(&opcode, &payload));
  EXPECT_EQ(opcode, 1);
  EXPECT_EQ(payload, text);
}

// The parameter picks TLS when true and plain TCP when false.
class WebServerTest : public ::testing::TestWithParam<bool> {};

TEST_P(WebServerTest, UpgradesAndEchoesThroughTheRouter) {
  // Redirects the agent log into a temporary file for this test, so the checks below see only its
  // lines.
  ScopedAgentLog log;
  EchoServer server(GetParam());
  ASSERT_TRUE(server->WaitUntilActive(5000));
  EXPECT_EQ(server->status_text(), "Active");
  EXPECT_EQ(server->error_code(), 0);
  EXPECT_TRUE(server->bound());
  ASSERT_NE(server->bound_port(), 0);

  auto peer = WsPeer::Connect(server->bound_port(), GetParam());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Upgrade());
  ExpectEcho(peer.get(), "hello");
  ExpectEcho(peer.get(), std::string(300, 'm'));
  ExpectEcho(peer.get(), std::string(9991, 'x'));  // the largest frame that fits
  // The first routed message is "hello" because each echo was awaited before the next send.
  const auto first = server.routed().front();
  EXPECT_EQ(first.second, "hello");
  EXPECT_GT(first.first, 0);  // a connection id, never a descriptor

  // A close is answered with an empty close frame, then the connection ends and is reaped.
  ASSERT_TRUE(peer->Send(MaskedFrame(8, "")));
  std::string rest;
  EXPECT_TRUE(peer->WaitForEnd(5000, &rest));
  EXPECT_EQ(rest, std::string("\x88\x00", 2));
  // The session is reaped asynchronously after the connection ends, so its count is polled.
  EXPECT_TRUE(WaitFor([&] { return server->session_count() == 0; }));

  server->Stop();
  const std::string text = log.Text();
  const std::string port = std::to_string(server->bound_port());
  EXPECT_NE(text.find("WebServer active on port " + port + "\n"), std::string::npos);
  EXPECT_NE(text.find("HTTP server running OK\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("Starting ") + (GetParam() ? "secure" : "unsecured") +
                      " HTTP session thread for socket "),
            std::string::npos);
  EXPECT_NE(text.find("Connection closed by remote\n"), std::string::npos);
  EXPECT_NE(text.find("HttpServerSession end thread\n"), std::string::npos);
  if (GetParam()) {
    // For TLS, the log must begin with exactly these three lines, at offset 0.
    EXPECT_EQ(text.find("IP Address to listen on is 127.0.0.1\nInitialize SSL\nSSL Success\n"), 0u);
  }
}

// Each request that differs from the accepted upgrade must see the connection end with no bytes
// sent back and nothing routed.
TEST_P(WebServerTest, RequestsOtherThanTheUpgradeAreClosedWithoutAResponse) {
  EchoServer server(GetParam());
  ASSERT_TRUE(server->WaitUntilActive(5000));
  // UpgradeRequest with its upgrade line replaced by this text.
  const std::string requests[] = {
      UpgradeRequest("upgrade: websocket"),
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    auto peer = WsPeer::Connect(server->bound_port(), GetParam());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(request));
    std::string response;
    EXPECT_TRUE(peer->WaitForEnd(5000, &response)) << request;
    EXPECT_EQ(response, "") << request;
  }
  EXPECT_TRUE(server.routed().empty());
}

TEST_P(WebServerTest, MessagesGoToTheConnectionWhoseIdTheyName) {
  // The connection ids are the listener's own: learn them from routed messages.
  Mutex mutex;
  Routed routed;
  // This router only records messages and echoes nothing, so every frame the peers read comes from
  // the DeliverMessage calls below.
  WebServer learner(0, GetParam(), "127.0.0.1", [&](int id, std::string_view t) {
    MutexLock lock(&mutex);
    routed.emplace_back(id, std::string(t));
  });
  ASSERT_TRUE(learner.WaitUntilActive(5000));
  auto c = WsPeer::Connect(learner.bound_port(), GetParam());
  auto d = WsPeer::Connect(learner.bound_port(), GetParam());
  ASSERT_TRUE(c && d);
  ASSERT_TRUE(c->Upgrade());
  ASSERT_TRUE(d->Upgrade());
  ASSERT_TRUE(c->Send(MaskedFrame(1, "c")));
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(&mutex);
    return routed.size() == 1;
  }));
  // Sending on d only after c's message was routed fixes the order: routed[0] holds c's id and
  // routed[1] holds d's.
  ASSERT_TRUE(d->Send(MaskedFrame(1, "d")));
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(&mutex);
    return routed.size() == 2;
  }));
  int id_c = 0, id_d = 0;
  {
    MutexLock lock(&mutex);
    EXPECT_EQ(routed[0].second, "c");
    EXPECT_EQ(routed[1].second, "d");
    id_c = routed[0].first;
    id_d = routed[1].first;
  }
  ASSERT_NE(id_c, id_d);
  // Delivered in the reverse of connection order, so each arrival shows routing by id rather than
  // by order.
  EXPECT_TRUE(learner.DeliverMessage(id_d, "for d"));
  EXPECT_TRUE(learner.DeliverMessage(id_c, "for c"));
  int opcode;
  std::string payload;
  ASSERT_TRUE(c->ReadFrame(&opcode, &payload));
  EXPECT_EQ(payload, "for c");
  ASSERT_TRUE(d->ReadFrame(&opcode, &payload));
  EXPECT_EQ(payload, "for d");

  // Routing rules: only this listener's connection ids are owned; an empty message still goes
  // as a frame of its own.
  struct {
    int id;
    bool owned;
  } cases[] = {
      {0, false}, {-id_c, false}, {99999, false}, {id_d + 1000, false}, {id_c, true},
  };
  for (const auto& k : cases) EXPECT_EQ(learner.DeliverMessage(k.id, ""), k.owned) << k.id;
  // Only the owned case arrived, as an empty message; d got nothing more.
  ASSERT_TRUE(c->ReadFrame(&opcode, &payload));
  EXPECT_EQ(opcode, 1);
  EXPECT_EQ(payload, "");
  // ReadFrame gives false after 200 ms without data, showing that d received nothing from the
  // unowned cases.
  EXPECT_FALSE(d->ReadFrame(&opcode, &payload, 200));
}

TEST_P(WebServerTest, StopWithOpenConnectionsEndsThemAll) {
  EchoServer server(GetParam());
  ASSERT_TRUE(server->WaitUntilActive(5000));
  std::vector<std::unique_ptr<WsPeer>> peers;
  // Six connections: those at even indices upgrade and the odd ones send nothing, so Stop has to
  // end sessions in both states.
  for (int i = 0; i < 6; ++i) {
    peers.push_back(WsPeer::Connect(server->bound_port(), GetParam()));
    ASSERT_TRUE(peers.back());
    if (i % 2 == 0) {
      ASSERT_TRUE(peers.back()->Upgrade());  // the others stay mid-request
    }
  }
  ASSERT_TRUE(WaitFor([&] { return server->session_count() == 6; }));
  const auto start = Clock::now();
  server->Stop();
  // Stop must finish within three seconds, even with connections that never completed a request.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(server->session_count(), 0u);
  for (auto& peer : peers) EXPECT_TRUE(peer->WaitForEnd(5000));
  // The six connections had the ids 1 to 6; none is reachable now.
  for (int id = 0; id <= 7; ++id) EXPECT_FALSE(server->DeliverMessage(id, "x")) << id;
  server->Stop();  // idempotent
}

// Names the two instances Plain and Tls after the bool parameter.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Tls" : "Plain";
                         });

// The agent's two listeners list their connections in one registry: ids never collide, a reply
// reaches its connection whichever listener accepted it, and once a connection has ended
// (the closed observer heard its id) a reply to it goes nowhere.
TEST(WebServerRegistryTest, PlainAndTlsListenersShareOneRegistry) {
  // Both listeners get the same registry, router and closed observer, so one id sequence and one
  // set of routes covers them both.
  auto registry = std::make_shared<ConnectionRegistry>();
  Mutex mutex;
  std::vector<int> ids;
  std::vector<int> closed;
  auto router = [&](int id, std::string_view) {
    MutexLock lock(&mutex);
    ids.push_back(id);
  };
  auto on_closed = [&](int id) {
    MutexLock lock(&mutex);
    closed.push_back(id);
  };
  WebServer plain(0, false, "127.0.0.1", router, on_closed, {}, registry);
  WebServer tls(0, true, "127.0.0.1", router, on_closed, {}, registry);
  ASSERT_TRUE(plain.WaitUntilActive(5000));
  ASSERT_TRUE(tls.WaitUntilActive(5000));
  auto p = WsPeer::Connect(plain.bound_port(), false);
  auto t = WsPeer::Connect(tls.bound_port(), true);
  ASSERT_TRUE(p && t);
  ASSERT_TRUE(p->Upgrade());
  ASSERT_TRUE(t->Upgrade());
  // As above, t sends only after p's message was routed, which fixes ids[0] as p's id and ids[1]
  // as t's.
  ASSERT_TRUE(p->Send(MaskedFrame(1, "p")));
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(&mutex);
    return ids.size() == 1;
  }));
  ASSERT_TRUE(t->Send(MaskedFrame(1, "t")));
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(&mutex);
    return ids.size() == 2;
  }));
  int id_p = 0, id_t = 0;
  {
    MutexLock lock(&mutex);
    id_p = ids[0];
    id_t = ids[1];
  }
  ASSERT_NE(id_p, id_t);

  // The shared registry reaches a connection whichever listener accepted it, while each listener's
  // own DeliverMessage refuses the other listener's ids.
  EXPECT_TRUE(registry->DeliverMessage(id_t, "to the tls page"));
  EXPECT_TRUE(registry->DeliverMessage(id_p, "to the plain page"));
  int opcode = -1;
  std::string payload;
  ASSERT_TRUE(t->ReadFrame(&opcode, &payload));
  EXPECT_EQ(payload, "to the tls page");
  ASSERT_TRUE(p->ReadFrame(&opcode, &payload));
  EXPECT_EQ(payload, "to the plain page");
  EXPECT_FALSE(plain.DeliverMessage(id_t, "x")) << "not the plain listener's";
  EXPECT_FALSE(tls.DeliverMessage(id_p, "x")) << "not the tls listener's";

  // The plain page goes: its id is heard as closed, and replies to it are dropped.
  ASSERT_TRUE(p->Send(MaskedFrame(8, "")));
  EXPECT_TRUE(p->WaitForEnd(5000));
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(&mutex);
    // Requiring closed to equal exactly {id_p} also shows that the TLS connection was not reported
    // closed.
    return closed == std::vector<int>{id_p};
  }));
  EXPECT_FALSE(registry->DeliverMessage(id_p, "late"));
  EXPECT_TRUE(registry->DeliverMessage(id_t, "still served"));
  ASSERT_TRUE(t->ReadFrame(&opcode, &payload));
  EXPECT_EQ(payload, "still served");

  // A page that connects now gets a new id.
  auto q = WsPeer::Connect(plain.bound_port(), false);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->Upgrade());
  ASSERT_TRUE(q->Send(MaskedFrame(1, "q")));
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(&mutex);
    return ids.size() == 3;
  }));
  {
    MutexLock lock(&mutex);
    // The new id exceeds both earlier ones, so the closed id_p is not handed out again.
    EXPECT_GT(ids[2], std::max(id_p, id_t));
  }
  plain.Stop();
  tls.Stop();
  // With both listeners stopped, the TLS connection's id no longer routes anywhere.
  EXPECT_FALSE(registry->DeliverMessage(id_t, "after stop"));
}

// A raw TCP connection that never starts a TLS handshake holds a session, yet three TLS clients
// must still connect, upgrade and echo within their 3000 ms limits.
TEST(WebServerTlsTest, SilentClientDoesNotStopOthers) {
  EchoServer server(true);
  ASSERT_TRUE(server->WaitUntilActive(5000));
  // Connects to the TLS port and never sends a byte.
  zorvi::testing::UniqueFd silent =
      zorvi::testing::ConnectLoopback(static_cast<uint16_t>(server->bound_port()));
  ASSERT_TRUE(WaitFor([&] { return server->session_count() == 1; }));
  for (int i = 0; i < 3; ++i) {
    auto peer = WsPeer::Connect(server->bound_port(), true, 3000);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Upgrade(3000));
    ExpectEcho(peer.get(), "meanwhile " + std::to_string(i));
  }
  const auto start = Clock::now();
  server->Stop();  // ends the stalled handshake too
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST(WebServerTlsTest, FailedHandshakesAreReaped) {
  EchoServer server(true);
  ASSERT_TRUE(server->WaitUntilActive(5000));
  // A plain WebSocket client on the TLS port, and one that aborts.
  auto plain = WsPeer::Connect(server->bound_port(), false);
  ASSERT_TRUE(plain);
  // A plain-text request is not a TLS handshake, so the server must end this connection.
  ASSERT_TRUE(plain->Send(UpgradeRequest()));
  EXPECT_TRUE(plain->WaitForEnd(5000));
  {
    // This socket is dropped at the end of the block once its session has been counted; both
    // failed sessions must then be reaped.
    zorvi::testing::UniqueFd aborted =
        zorvi::testing::ConnectLoopback(static_cast<uint16_t>(server->bound_port()));
    ASSERT_TRUE(WaitFor([&] { return server->session_count() >= 1; }));
  }
  EXPECT_TRUE(WaitFor([&] { return server->session_count() == 0; }));
}

TEST(WebServerTlsTest, OverrideFilesAreServedAndBrokenOnesStopOnlyThisListener) {
  // Generates a self-signed certificate and writes it as PEM, with a PKCS#8 DER key, into a
  // temporary directory that ZORVI_PROGRAM_DIR then points at.
  const testing::TestCredentials creds = testing::MakeTestCredentials("override.test");
  zorvi::testing::TempDir dir;
  ASSERT_TRUE(
      zorvi::testing::WriteFileBytes(dir.File(kCertificateFileName), creds.certificate_pem));
  ASSERT_TRUE(zorvi::testing::WriteFileBytes(dir.File(kPrivateKeyFileName), creds.key_pkcs8_der));
  zorvi::testing::ScopedEnv program_dir("ZORVI_PROGRAM_DIR", dir.path());
  {
    ScopedAgentLog log;
    EchoServer server(true);
    ASSERT_TRUE(server->WaitUntilActive(5000));
    auto peer = WsPeer::Connect(server->bound_port(), true);
    ASSERT_TRUE(peer);
    // The TLS listener must present exactly the written certificate and log the path it loaded.
    EXPECT_EQ(testing::PeerCertificateDer(peer->ssl()), creds.certificate_der);
    EXPECT_NE(log.Text().find("Using " + dir.File(kCertificateFileName) + "\n"), std::string::npos);
  }
  {
    // Replacing the key with invalid bytes must leave only the TLS listener inactive, unbound and
    // with an empty status, while a plain listener in the same process still starts.
    ASSERT_TRUE(zorvi::testing::WriteFileBytes(dir.File(kPrivateKeyFileName), "broken"));
    ScopedAgentLog log;
    EchoServer tls(true);
    EchoServer plain(false);
    EXPECT_FALSE(tls->WaitUntilActive(2000));
    EXPECT_EQ(tls->status_text(), "");
    EXPECT_FALSE(tls->bound());
    EXPECT_TRUE(plain->WaitUntilActive(5000));
    EXPECT_NE(log.Text().find("SSL_CTX_use_PrivateKey_ASN1 failed\n"), std::string::npos);
    EXPECT_NE(log.Text().find("SSL Failed to init\n"), std::string::npos);
  }
}

TEST(WebServerBindTest, TakenPortIsRetriedEverySecondWhileTheTlsListenerWorks) {
  ScopedAgentLog log;
  // blocker holds the port, so each bind attempt by the plain listener fails and is logged, while
  // the TLS listener serves normally.
  auto blocker = std::make_unique<zorvi::testing::LoopbackListener>();
  const int port = blocker->port();
  const std::string line = "Webserver: bind failed on port " + std::to_string(port) + "\n";

  EchoServer plain(false, port);
  EchoServer tls(true);
  ASSERT_TRUE(tls->WaitUntilActive(5000));
  ASSERT_TRUE(WaitFor([&] { return log.Count(line) >= 1; }));
  const auto first = Clock::now();
  auto peer = WsPeer::Connect(tls->bound_port(), true);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Upgrade());
  ExpectEcho(peer.get(), "the other listener works");
  EXPECT_FALSE(plain->bound());
  EXPECT_EQ(plain->status_text(), "");

  ASSERT_TRUE(WaitFor([&] { return log.Count(line) >= 2; }, 3000));
  // Timed from when the first failure line was seen until the second, which is about one retry
  // interval; the 900 ms to 2 s window allows for WaitFor's polling and the work in between.
  const auto gap = Clock::now() - first;
  EXPECT_GE(gap, std::chrono::milliseconds(900));
  EXPECT_LT(gap, std::chrono::milliseconds(2000));

  // Freeing the port lets the next retry bind the very port that was asked for.
  blocker.reset();
  ASSERT_TRUE(plain->WaitUntilActive(3000));
  EXPECT_EQ(plain->bound_port(), port);
  auto late = WsPeer::Connect(port, false);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->Upgrade());
  ExpectEcho(late.get(), "bound at last");
}

// Stop during the retry wait must return within 500 ms and leave the listener reporting bind
// failure with error code -3.
TEST(WebServerBindTest, StopBeforeBindingReportsBindFailed) {
  zorvi::testing::LoopbackListener blocker;
  ScopedAgentLog log;
  WebServer server(blocker.port(), false, "127.0.0.1", nullptr);
  ASSERT_TRUE(WaitFor([&] { return log.Text().find("bind failed") != std::string::npos; }));
  const auto start = Clock::now();
  server.Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(server.status_text(), "Bind failed");
  EXPECT_EQ(server.error_code(), -3);
  EXPECT_FALSE(server.bound());
}

// An address that does not parse as dotted numbers, or a port outside 0 to 65535, must end in the
// same failed state within two seconds.
TEST(WebServerBindTest, UnusableAddressOrPortIsNotRetried) {
  struct {
    int port;
    const char* address;
  } cases[] = {{0, "127.0.0.256"}, {0, "localhost"}, {65536, "127.0.0.1"}, {-1, "127.0.0.1"}};
  for (const auto& c : cases) {
    WebServer server(c.port, false, c.address, nullptr);
    EXPECT_FALSE(server.WaitUntilActive(2000)) << c.address << " " << c.port;
    EXPECT_EQ(server.status_text(), "Bind failed");
    EXPECT_EQ(server.error_code(), -3);
  }
}

// Voluntary context switches of every thread of this process so far.
long ProcessWakeUps() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  return total;
}

// A resident agent listens all day: its listening thread must sleep until there is something
// to do (a connection, an ended session, Stop), not wake on a timer. A 10 ms wait would show
// as about 50 wake-ups here.
TEST(WebServerIdleTest, AnIdleListenerDoesNotWakeUp) {
  WebServer server(0, false, "127.0.0.1", nullptr);
  ASSERT_TRUE(server.WaitUntilActive(5000));
  // Counts wake-ups of all threads, the test thread's own sleep included; fewer than ten in 500 ms
  // means no thread polls on a short timer.
  const long before = ProcessWakeUps();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(ProcessWakeUps() - before, 10);
  // And it still answers at once: a connection is accepted and, once closed, reaped.
  {
    // The session must appear while the client is held and disappear after the block drops it.
    zorvi::testing::UniqueFd client =
        zorvi::testing::ConnectLoopback(static_cast<uint16_t>(server.bound_port()));
    ASSERT_TRUE(WaitFor([&] { return server.session_count() == 1; }));
  }
  EXPECT_TRUE(WaitFor([&] { return server.session_count() == 0; }));
  const auto start = Clock::now();
  server.Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// Two listeners that ask for port 0 each get a distinct, nonzero port from the system.
TEST(WebServerBindTest, PortZeroBindsAnEphemeralPort) {
  WebServer a(0, false, "127.0.0.1", nullptr);
  WebServer b(0, false, "127.0.0.1", nullptr);
  ASSERT_TRUE(a.WaitUntilActive(5000));
  ASSERT_TRUE(b.WaitUntilActive(5000));
  EXPECT_GT(a.bound_port(), 0);
  EXPECT_NE(a.bound_port(), b.bound_port());
}

}  // namespace
}  // namespace zorvi::wsserver
