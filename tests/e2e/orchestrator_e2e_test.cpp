// The agent in one piece: listeners, sessions, orchestrator and page client over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/e2e/agent_fixture.h"

namespace zorvi::e2e {
namespace {

// The exact answer to a version request (code 99); later tests reuse it to prove the agent still
// answers after other traffic.
const std::string kVersionAnswer = "%%0101000999010200005.46";

// One agent serves both passes, and each pass opens a fresh connection, first to the plain
// listener and then to the TLS one, so each state check sees only what that connection did.
TEST(OrchestratorE2eTest, VersionAndStateOverPlainAndTls) {
  RunningAgent agent;
  for (bool secure : {false, true}) {
    PageConnection page;
    ASSERT_TRUE(page.Connect(agent.url(secure))) << page.client().error();
    ASSERT_TRUE(page.SendRequest(99, 0));
    EXPECT_EQ(page.Next(), kVersionAnswer) << (secure ? "wss" : "ws");
    ASSERT_TRUE(page.SendRequest(8, 0));
    // Step code "01" once a page has run the version check.
    EXPECT_EQ(page.Next(), secure ? "%%0101001100080200000001" : "%%0101001100080200000000");
    // This request gets two answers, and Next returns them in arrival order, so the order of the
    // two expectations matters.
    ASSERT_TRUE(page.SendRequest(9, 249, "540", "560"));
    EXPECT_EQ(page.Next(), "%%0301000249010200005.46");
    EXPECT_EQ(page.Next(), "%%010100025101000000");
  }
}

TEST(OrchestratorE2eTest, UnknownTestTypeClosesWithThreeMessages) {
  RunningAgent agent;
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  // An unsupported testtype gets three messages and then nothing more.
  ASSERT_TRUE(page.SendRequest(12, 0, "testtype=Speed&testto=127.0.0.1"));
  EXPECT_EQ(page.Next(), "%%010100010201020000");
  EXPECT_EQ(page.Next(), "%%010100010701020000");
  EXPECT_EQ(page.Next(), "%%010100012001020000");
  // The short 300 ms wait returns nullopt only if no fourth message follows.
  EXPECT_EQ(page.Next(300), std::nullopt);
}

TEST(OrchestratorE2eTest, MalformedMessagesDoNotEndTheAgent) {
  RunningAgent agent;
  PageConnection page;
  ASSERT_TRUE(page.Connect(agent.url()));
  // The inputs include an empty message, a marker with nothing after it, letters in a numeric
  // field, trailing junk, no marker at all, and one that starts with the marker the agent puts on
  // its own answers.
  for (const char* bad : {"", "!!", "!!0101000abc99000000", "!!010100000012999999x",
                          "no marker at all", "!!01010000001202000", "%%010100000099000000"}) {
    ASSERT_TRUE(page.Send(bad));
  }
  // Next must return the version answer first, so this also proves that none of the bad messages
  // got a reply.
  ASSERT_TRUE(page.SendRequest(99, 0));
  EXPECT_EQ(page.Next(), kVersionAnswer) << "still answering after the bad ones";
}

// Many pages at once: each completes its handshake and gets its own answers back.
TEST(OrchestratorE2eTest, TwoHundredConnectionsEachWithTwentyRequests) {
  RunningAgent agent;
  constexpr int kConnections = 200;
  constexpr int kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> pages;
  // Each thread owns its connection; a thread counts in good only after all 20 exchanges match.
  for (int c = 0; c < kConnections; ++c) {
    pages.emplace_back([&, c] {
      PageConnection page;
      // Spread the connects over the accept queue.
      if (!page.Connect(agent.url(c % 4 == 0))) return;
      for (int i = 0; i < kRequests; ++i) {
        // Numbers are unique across all connections because i stays below 1000; for example, c=3
        // and i=7 give "3007". A reply carrying another page's number fails the match.
        const std::string number = std::to_string(c * 1000 + i);
        if (!page.SendRequest(14, 0, "0", number)) return;
        // The 20-second wait allows for all 200 connections sharing the agent at once.
        if (page.Next(20000) != "%%010100110014020000" + number) return;
      }
      // Any failed step returns early without counting, so the final equality catches every failed
      // connection.
      good.fetch_add(1);
    });
  }
  for (auto& t : pages) t.join();
  EXPECT_EQ(good.load(), kConnections);
}

TEST(OrchestratorE2eTest, StopWithOpenConnectionsEndsThem) {
  RunningAgent agent;
  std::vector<std::unique_ptr<PageConnection>> pages;
  // Odd i uses TLS, so five connections go to each listener; each one is proven live before Stop.
  for (int i = 0; i < 10; ++i) {
    auto page = std::make_unique<PageConnection>();
    ASSERT_TRUE(page->Connect(agent.url(i % 2 == 1)));
    ASSERT_TRUE(page->SendRequest(99, 0));
    ASSERT_EQ(page->Next(), kVersionAnswer);
    pages.push_back(std::move(page));
  }
  agent.Stop();
  for (auto& page : pages) {
    std::string text;
    // Each open connection must see kClosed within 5 s of Stop, not a time-out.
    EXPECT_EQ(page->client().Receive(&text, 5000), page::ReceiveStatus::kClosed);
  }
}

}  // namespace
}  // namespace zorvi::e2e
