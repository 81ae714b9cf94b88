// Many senders on one connection, many connections at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "wsserver/web_server.h"
#include "wsserver/ws_peer_fixture.h"

namespace zorvi::wsserver {
namespace {

using testing::MaskedFrame;
using testing::UpgradeRequest;
using testing::WaitFor;
using testing::WsPeer;

// The plain run uses 200 connections and the TLS run a quarter of that, 50; each run splits them
// over the eight client threads, and every connection does twenty echo rounds.
constexpr int kConnections = 200;
constexpr int kClientThreads = 8;
constexpr int kRoundTrips = 20;

// Message i of sender t: its length walks across the three length encodings.
std::string SenderMessage(int t, int i) {
  static const size_t kLengths[] = {5, 125, 126, 300, 4000, 65535, 65536, 70000};
  // Most messages take one of the first five lengths by i % 5; every 97th steps through all eight
  // instead, so 65535, 65536 and 70000 also occur. For example, i = 3 gives 300 and i = 194 gives
  // 126.
  const size_t length = i % 97 == 0 ? kLengths[(i / 97) % 8] : kLengths[i % 5];
  std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
  std::string m = head;
  // The size never drops below the "t:i:" head, so the sender can always be parsed back out; the
  // fill letter varies with t + i.
  m.resize(std::max(length, head.size()), static_cast<char>('a' + (t + i) % 26));
  return m;
}

// Eight threads push messages to the one connection while this thread reads them: senders may
// interleave, but each message must arrive whole and in its sender's order.
TEST(WebServerLoadTest, ConcurrentSendersProduceOnlyWholeFrames) {
  constexpr int kSenders = 8;
  constexpr int kMessages = 1000;
  Mutex mutex;
  int connection = 0;
  WebServer server(0, false, "127.0.0.1", [&](int id, std::string_view) {
    MutexLock lock(&mutex);
    connection = id;
  });
  ASSERT_TRUE(server.WaitUntilActive(5000));
  auto peer = WsPeer::Connect(server.bound_port(), false);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Upgrade());
  // The connection id is the server's own, so this frame is sent only to learn it from the router.
  ASSERT_TRUE(peer->Send(MaskedFrame(1, "who am i")));
  ASSERT_TRUE(WaitFor([&] {
    MutexLock lock(&mutex);
    return connection != 0;
  }));
  const int id = [&] {
    MutexLock lock(&mutex);
    return connection;
  }();

  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) server.DeliverMessage(id, SenderMessage(t, i));
    });
  }
  std::vector<int> next(kSenders, 0);
  int frames = 0;
  // A frame that mixed bytes from two messages would fail the parse or the comparison below.
  for (; frames < kSenders * kMessages; ++frames) {
    int opcode = -1;
    std::string payload;
    ASSERT_TRUE(peer->ReadFrame(&opcode, &payload, 10000)) << "frame " << frames;
    ASSERT_EQ(opcode, 1);
    const int t = std::stoi(payload);
    ASSERT_TRUE(t >= 0 && t < kSenders);
    // Each sender's messages arrive whole and in its own order.
    ASSERT_TRUE(payload == SenderMessage(t, next[t]))
        << "sender " << t << " expected message " << next[t] << ", got " << payload.size()
        << " bytes starting " << payload.substr(0, 24);
    ++next[t];
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(frames, kSenders * kMessages);
}

// Unique per thread, peer index and round, such as "c3-p2-r5"; k indexes the thread's own peers,
// not all connections.
std::string RoundTripText(int c, size_t k, int r) {
  return "c" + std::to_string(c) + "-p" + std::to_string(k) + "-r" + std::to_string(r);
}

// Each client thread holds its share of the connections open at once: all upgrade requests
// first, then all answers, then the echo rounds. Once every thread is through, Stop must end
// every connection that is still open.
void RunClients(WebServer* server, bool tls, int connections) {
  std::atomic<size_t> connected{0};
  std::atomic<int> echoed{0};
  std::atomic<int> ended{0};
  // through releases the main thread once every client has finished its exchange, failed or not;
  // stopped holds the clients until Stop has run.
  std::latch through(kClientThreads);
  std::latch stopped(1);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClientThreads; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::unique_ptr<WsPeer>> peers;
      auto exchange = [&]() {
        // Thread c takes connections c, c + 8, c + 16 and so on, which gives 25 each for 200
        // connections.
        for (int k = c; k < connections; k += kClientThreads) {
          // Keep the accept queue (backlog 64) from overflowing, which would only cost the
          // test a SYN retransmission second.
          if (!WaitFor([&] { return connected.load() < server->session_count() + 32; })) {
            return false;
          }
          auto peer = WsPeer::Connect(server->bound_port(), tls, 10000);
          if (!peer) return false;
          ++connected;
          peers.push_back(std::move(peer));
        }
        // All upgrade requests go out before any answer is read, so every connection of the thread
        // is mid-handshake at the same time.
        for (auto& p : peers) {
          if (!p->Send(UpgradeRequest())) return false;
        }
        for (auto& p : peers) {
          std::string response;
          if (!p->ReadExact(129, &response, 10000)) return false;
          if (response.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) return false;
        }
        for (int r = 0; r < kRoundTrips; ++r) {
          for (size_t k = 0; k < peers.size(); ++k) {
            if (!peers[k]->Send(MaskedFrame(1, RoundTripText(c, k, r)))) return false;
          }
          for (size_t k = 0; k < peers.size(); ++k) {
            int opcode = -1;
            std::string payload;
            if (!peers[k]->ReadFrame(&opcode, &payload, 10000)) return false;
            if (opcode != 1 || payload != RoundTripText(c, k, r)) return false;
          }
        }
        return true;
      };
      // echoed grows only when every step succeeded, so one failed connection leaves it short of
      // the total checked later.
      if (exchange()) echoed += static_cast<int>(peers.size());
      through.count_down();
      stopped.wait();
      for (auto& p : peers) {
        if (p->WaitForEnd(5000)) ++ended;
      }
    });
  }
  through.wait();
  EXPECT_EQ(server->session_count(), static_cast<size_t>(connections));
  // Stop runs before the clients are released, so each WaitForEnd sees the server end the
  // connection.
  server->Stop();
  stopped.count_down();
  for (auto& t : clients) t.join();
  EXPECT_EQ(echoed.load(), connections);
  EXPECT_EQ(ended.load(), connections);
  EXPECT_EQ(server->session_count(), 0u);
}

class EchoingServer {
 public:
  explicit EchoingServer(bool secure)
      : server_(0, secure, "127.0.0.1", [this](int id, std::string_view t) {
          WebServer* self = self_.load();
          if (self != nullptr) self->DeliverMessage(id, t);
        }) {
    self_.store(&server_);
  }
  WebServer* get() { return &server_; }

 private:
  // Declared before server_, so it is already null when server_'s constructor starts; the router
  // skips the echo until the constructor body stores the pointer.
  std::atomic<WebServer*> self_{nullptr};
  WebServer server_;
};

TEST(WebServerLoadTest, ManyConnectionsAtOnceAllGetTheirAnswers) {
  EchoingServer server(false);
  ASSERT_TRUE(server.get()->WaitUntilActive(5000));
  RunClients(server.get(), false, kConnections);
}

TEST(WebServerLoadTest, ManyTlsConnectionsAtOnceAllGetTheirAnswers) {
  EchoingServer server(true);
  ASSERT_TRUE(server.get()->WaitUntilActive(5000));
  RunClients(server.get(), true, kConnections / 4);
}

}  // namespace
}  // namespace zorvi::wsserver
