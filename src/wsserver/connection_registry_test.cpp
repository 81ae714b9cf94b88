// The registry over sessions on in-memory connections: replies go by id to whichever owner's
// session has it, and never to a connection that has been taken back.
#include "wsserver/connection_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "testing/memory_stream.h"
#include "wsserver/ws_peer_fixture.h"

namespace zorvi::wsserver {
namespace {

using testing::ScopedAgentLog;
using testing::UpgradeRequest;
using testing::WaitFor;

// A started session on one end of an in-memory connection, upgraded; the page's end reads what
// the session writes.
class PageOnPipe {
 public:
  explicit PageOnPipe(int id) {
    auto [agent_end, page_end] = zorvi::testing::MakeStreamPair();
    page_ = std::move(page_end);
    session_ = std::make_shared<HttpServerSession>(id, std::move(agent_end), nullptr);
  }
  ~PageOnPipe() { session_->Destroy(); }

  // Starts the session and completes the upgrade.
  bool Open() {
    if (!session_->Start()) return false;
    const std::string request = UpgradeRequest();
    if (page_->Write(request.data(), request.size(), 1000) != static_cast<int>(request.size())) {
      return false;
    }
    if (Read(5000).find("\r\n\r\n") == std::string::npos) return false;
    return WaitFor([this] { return session_->state() == SessionState::kOpen; });
  }
  // What arrived within wait_ms (stops at the first pause once something came).
  std::string Read(int wait_ms) {
    std::string got;
    char buffer[256];
    int n = 0;
    while ((n = page_->Read(buffer, sizeof(buffer), got.empty() ? wait_ms : 50)) > 0) {
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  const std::shared_ptr<HttpServerSession>& session() const { return session_; }

 private:
  std::unique_ptr<platform::Stream> page_;
  std::shared_ptr<HttpServerSession> session_;
};

// A short text frame as the session writes it.
std::string TextFrame(const std::string& text) {
  return std::string("\x81") + static_cast<char>(text.size()) + text;
}

TEST(ConnectionRegistryTest, IdsStartAtOneAndAreNeverGivenTwice) {
  ScopedAgentLog log;
  ConnectionRegistry registry;
  std::set<int> seen;
  int last = 0;
  for (int round = 0; round < 3; ++round) {
    // Connections come and go; a later one never gets an earlier one's number.
    for (int i = 0; i < 5; ++i) {
      const int id = registry.NextId();
      EXPECT_GT(id, last);
      last = id;
      EXPECT_TRUE(seen.insert(id).second) << id;
      registry.Add(this, std::make_shared<HttpServerSession>(
                             id, std::unique_ptr<platform::Stream>(), nullptr));
    }
    EXPECT_EQ(registry.TakeAll(this).size(), 5u);
  }
  EXPECT_EQ(*seen.begin(), 1);
}

TEST(ConnectionRegistryTest, RepliesGoByIdWhicheverListenerOwnsTheConnection) {
  ScopedAgentLog log;
  ConnectionRegistry registry;
  const int plain_listener = 0, secure_listener = 0;  // two owner tags
  PageOnPipe a(registry.NextId());
  PageOnPipe b(registry.NextId());
  registry.Add(&plain_listener, a.session());
  registry.Add(&secure_listener, b.session());
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());

  EXPECT_TRUE(registry.DeliverMessage(b.session()->id(), "for b"));
  EXPECT_TRUE(registry.DeliverMessage(a.session()->id(), "for a"));
  EXPECT_EQ(b.Read(5000), TextFrame("for b"));
  EXPECT_EQ(a.Read(5000), TextFrame("for a"));

  // A listener delivering for itself reaches only its own connections.
  EXPECT_FALSE(registry.DeliverMessage(b.session()->id(), "x", &plain_listener));
  EXPECT_TRUE(registry.DeliverMessage(b.session()->id(), "own", &secure_listener));
  EXPECT_EQ(b.Read(5000), TextFrame("own"));
  EXPECT_EQ(a.Read(200), "");
  EXPECT_EQ(registry.Count(&plain_listener), 1u);
  EXPECT_EQ(registry.Count(&secure_listener), 1u);
}

TEST(ConnectionRegistryTest, AReplyForAConnectionTakenBackIsDropped) {
  ScopedAgentLog log;
  ConnectionRegistry registry;
  PageOnPipe a(registry.NextId());
  PageOnPipe b(registry.NextId());
  registry.Add(this, a.session());
  registry.Add(this, b.session());
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());

  // b's session has ended: it alone is taken back; a reply to it goes nowhere.
  b.session()->Destroy();
  ASSERT_TRUE(WaitFor([&] { return b.session()->finished(); }));
  const ConnectionRegistry::Sessions finished = registry.TakeFinished(this);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], b.session());
  EXPECT_FALSE(registry.DeliverMessage(b.session()->id(), "late"));
  EXPECT_EQ(b.Read(200), "");

  for (const int id : {0, -1, a.session()->id() + 100}) {
    EXPECT_FALSE(registry.DeliverMessage(id, "nobody")) << id;
  }
  EXPECT_EQ(a.Read(200), "") << "no other connection got them";
  EXPECT_TRUE(registry.DeliverMessage(a.session()->id(), "still here"));
  EXPECT_EQ(a.Read(5000), TextFrame("still here"));

  EXPECT_EQ(registry.TakeAll(this).size(), 1u);
  EXPECT_FALSE(registry.DeliverMessage(a.session()->id(), "after stop"));
  EXPECT_EQ(registry.Count(this), 0u);
}

}  // namespace
}  // namespace zorvi::wsserver
