// The page client against the agent's own listener, over ws:// and wss://.
#include "page/ws_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "page/page_message.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "wsserver/tls_context.h"
#include "wsserver/web_server.h"

namespace zorvi::page {
namespace {

using Clock = std::chrono::steady_clock;

// A listener whose router answers every message by sending it back through DeliverMessage,
// the way the host routes the agent's answers.
class EchoAgent {
 public:
  explicit EchoAgent(bool secure)
      : server_(0, secure, "127.0.0.1", [this](int connection_id, std::string_view text) {
          {
            MutexLock lock(&mutex_);
            last_connection_ = connection_id;
          }
          wsserver::WebServer* self = self_.load();
          if (self != nullptr) self->DeliverMessage(connection_id, text);
        }) {
    self_.store(&server_);
  }
  wsserver::WebServer& server() { return server_; }
  // The id of the connection that sent the last message.
  int last_connection() {
    MutexLock lock(&mutex_);
    return last_connection_;
  }
  std::string url() const {
    return std::string(server_.secure() ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(server_.bound_port()) + "/";
  }

 private:
  std::atomic<wsserver::WebServer*> self_{nullptr};
  Mutex mutex_;
  int last_connection_ GUARDED_BY(mutex_) = 0;
  wsserver::WebServer server_;
};

std::string CertificatePem(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class WebSocketClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<EchoAgent>(GetParam());
    ASSERT_TRUE(agent_->server().WaitUntilActive(5000));
  }
  std::unique_ptr<EchoAgent> agent_;
};

TEST_P(WebSocketClientTest, SendsAndReceivesPageMessages) {
  WebSocketClient client;
  ASSERT_TRUE(client.Connect(agent_->url())) << client.error();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.peer_certificate().empty(), !GetParam());

  const std::string request = *BuildPageRequest(12, 0, "testtype=capacity&dur=10");
  const std::vector<std::string> texts = {request, "", std::string(125, 'a'), std::string(126, 'b'),
                                          std::string(9000, 'c')};
  for (const std::string& text : texts) {
    ASSERT_TRUE(client.SendText(text));
    std::string echo;
    ASSERT_EQ(client.Receive(&echo, 5000), ReceiveStatus::kMessage) << client.error();
    EXPECT_EQ(echo, text);
  }
  // Messages from the agent may be longer than any the page sends (file chunks): 16- and
  // 64-bit lengths.
  for (size_t size : {65535u, 65536u, 200000u}) {
    const std::string big(size, 'd');
    ASSERT_TRUE(agent_->server().DeliverMessage(agent_->last_connection(), big));
    std::string got;
    ASSERT_EQ(client.Receive(&got, 5000), ReceiveStatus::kMessage) << client.error();
    EXPECT_EQ(got, big);
  }

  const auto start = Clock::now();
  std::string nothing;
  EXPECT_EQ(client.Receive(&nothing, 150), ReceiveStatus::kTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));

  client.Close(2000);
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.SendText("after close"));
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (agent_->server().session_count() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(agent_->server().session_count(), 0u);
}

TEST_P(WebSocketClientTest, SendIsSafeFromManyThreads) {
  WebSocketClient client;
  ASSERT_TRUE(client.Connect(agent_->url())) << client.error();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        client.SendText("t" + std::to_string(t) + "-" + std::to_string(i) +
                        std::string(static_cast<size_t>(i % 300), '.'));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::string text;
    ASSERT_EQ(client.Receive(&text, 10000), ReceiveStatus::kMessage) << n;
    const int t = text[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    EXPECT_EQ(text, "t" + std::to_string(t) + "-" + std::to_string(next[t]) +
                        std::string(static_cast<size_t>(next[t] % 300), '.'));
    ++next[t];
  }
  for (auto& s : senders) s.join();
}

TEST_P(WebSocketClientTest, ServerStopEndsReceive) {
  WebSocketClient client;
  ASSERT_TRUE(client.Connect(agent_->url())) << client.error();
  std::thread stopper([&] { agent_->server().Stop(); });
  std::string text;
  EXPECT_EQ(client.Receive(&text, 5000), ReceiveStatus::kClosed);
  stopper.join();
  EXPECT_FALSE(client.connected());
}

TEST_P(WebSocketClientTest, AbortEndsAWaitingReceive) {
  WebSocketClient client;
  ASSERT_TRUE(client.Connect(agent_->url())) << client.error();
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Abort();
  });
  std::string text;
  const auto start = Clock::now();
  EXPECT_EQ(client.Receive(&text, 5000), ReceiveStatus::kClosed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  aborter.join();
}

// A TCP relay between the client and the agent that lets `steps` reads through (in either
// direction, 32 bytes at most each) and then cuts both connections: every point of the
// connect, the TLS handshake, the upgrade and the exchange of messages can be a failure point.
// With steps < 0 it never cuts and counts the reads a whole exchange takes.
class CuttingRelay {
 public:
  CuttingRelay(uint16_t target, int steps) : target_(target), steps_(steps) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CuttingRelay() {
    stop_.store(true);
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  int reads() const { return reads_.load(); }

 private:
  void Run() {
    zorvi::testing::UniqueFd client;
    while (!stop_.load() && !client.valid()) client = listener_.Accept(50);
    if (!client.valid()) return;
    zorvi::testing::UniqueFd agent = zorvi::testing::ConnectLoopback(target_);
    pollfd fds[2] = {{client.get(), POLLIN, 0}, {agent.get(), POLLIN, 0}};
    char buffer[32];
    while (!stop_.load()) {
      if (steps_ >= 0 && reads_.load() >= steps_) break;
      if (poll(fds, 2, 50) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = recv(fds[i].fd, buffer, sizeof(buffer), 0);
        reads_.fetch_add(1);
        ended = n <= 0 || !SendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
      }
      if (ended) break;
    }
    // Both connections end here: closed by the fixtures' destructors (a reset for whatever the
    // other side still had in flight).
  }
  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  zorvi::testing::LoopbackListener listener_;
  const uint16_t target_;
  const int steps_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0};
  std::thread thread_;
};

// The connection cut at every step of a connect and one message each way: every call fails or
// succeeds within its time limit (none waits longer, none crashes), a message that arrives is
// the one sent, and the agent goes on serving the next page.
TEST_P(WebSocketClientTest, ACutAtEveryStepEndsEachCallInItsTime) {
  const bool secure = GetParam();
  const uint16_t agent_port = static_cast<uint16_t>(agent_->server().bound_port());
  auto exchange = [&](uint16_t port) {
    WebSocketClient client;
    ClientOptions options;
    options.timeout_ms = 2000;
    const std::string url =
        std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/";
    if (!client.Connect(url, options)) return false;
    if (!client.SendText("every step")) return false;
    std::string text;
    const ReceiveStatus status = client.Receive(&text, 2000);
    if (status == ReceiveStatus::kMessage) {
      EXPECT_EQ(text, "every step");
    }
    client.Close(500);
    return status == ReceiveStatus::kMessage;
  };
  int whole = 0;
  {
    CuttingRelay counting(agent_port, -1);
    ASSERT_TRUE(exchange(counting.port()));
    whole = counting.reads();
  }
  ASSERT_GT(whole, 2);
  std::printf("[ steps   ] %s: a whole exchange is %d reads\n", secure ? "wss" : "ws", whole);
  for (int steps = 0; steps < whole; ++steps) {
    CuttingRelay relay(agent_port, steps);
    const auto start = Clock::now();
    exchange(relay.port());
    // Connect, receive and close have 2 s, 2 s and 0.5 s: a call that waited on a dead
    // connection past its limit shows here.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8)) << "cut after " << steps << " reads";
  }
  EXPECT_TRUE(exchange(agent_port)) << "the agent still serves a page";
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, WebSocketClientTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Wss" : "Ws";
                         });

TEST(WebSocketClientTlsTest, VerificationAndPinning) {
  EchoAgent agent(true);
  ASSERT_TRUE(agent.server().WaitUntilActive(5000));
  const std::string der = wsserver::EmbeddedCertificateDer();
  zorvi::testing::TempDir dir;
  ASSERT_TRUE(zorvi::testing::WriteFileBytes(dir.File("agent.pem"), CertificatePem(der)));
  const std::string port = std::to_string(agent.server().bound_port());

  struct {
    const char* name;
    std::string url;
    TlsClientOptions tls;
    bool ok;
  } cases[] = {
      {"trusting the agent's certificate, by IP",
       "wss://127.0.0.1:" + port,
       {true, dir.File("agent.pem"), ""},
       true},
      {"trusting the agent's certificate, by name",
       "wss://localhost:" + port,
       {true, dir.File("agent.pem"), ""},
       true},
      {"system store only", "wss://127.0.0.1:" + port, {true, "", ""}, false},
      {"pinned", "wss://127.0.0.1:" + port, {false, "", Sha256Hex(der)}, true},
      {"pinned in upper case", "wss://127.0.0.1:" + port, {false, "", Upper(Sha256Hex(der))}, true},
      {"pinned to another", "wss://127.0.0.1:" + port, {false, "", Sha256Hex("other")}, false},
  };
  for (const auto& c : cases) {
    WebSocketClient client;
    ClientOptions options;
    options.tls = c.tls;
    EXPECT_EQ(client.Connect(c.url, options), c.ok) << c.name << ": " << client.error();
    if (c.ok) {
      ASSERT_TRUE(client.SendText(c.name));
      std::string echo;
      EXPECT_EQ(client.Receive(&echo, 5000), ReceiveStatus::kMessage);
      EXPECT_EQ(echo, c.name);
      EXPECT_EQ(client.peer_certificate(), der);
    }
  }
}

TEST(WebSocketClientErrorsTest, BadAddressesAndPeers) {
  // A port nobody listens on, once the fixture is gone.
  int closed_port;
  {
    zorvi::testing::LoopbackListener l;
    closed_port = l.port();
  }
  // A plain TCP listener that never answers the upgrade.
  zorvi::testing::LoopbackListener silent;
  const std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent.port());

  struct {
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:1"},   {"ws://example.com:80"}, {"ws://127.0.0.1:0"},
      {"ws://127.0.0.1:99999"}, {"ws://127.0.0.1:12a"},
  };
  for (const auto& c : cases) {
    WebSocketClient client;
    EXPECT_FALSE(client.Connect(c.url)) << c.url;
    EXPECT_FALSE(client.error().empty()) << c.url;
  }
  WebSocketClient refused;
  EXPECT_FALSE(refused.Connect("ws://127.0.0.1:" + std::to_string(closed_port)));
  EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();

  WebSocketClient waiting;
  ClientOptions quick;
  quick.timeout_ms = 200;
  EXPECT_FALSE(waiting.Connect(silent_url, quick));
  EXPECT_EQ(waiting.error(), "no upgrade response in time");
}

}  // namespace
}  // namespace zorvi::page
