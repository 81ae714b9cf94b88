// The trace service on a fake ICMP network: answers, bounds, refusals and the scrambled form.
#include "testserver/route/route_service.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/fake_icmp.h"
#include "testing/testserver/raw_client.h"
#include "testing/testserver/test_client.h"
#include "testserver/route/address_filter.h"
#include "testserver/route/trace_scrambler.h"

namespace zorvi::testserver {
namespace {

using zorvi::testing::FakeHop;
using zorvi::testing::FakeIcmpNetwork;
using zorvi::testing::Ip;

// The agent's side of the scrambling, written here from its description, so that the server
// is checked against the description rather than against itself.
std::string Descramble(std::string_view bytes) {
  // Each pair of bytes is read low byte first and XORed with the low 16 bits of s shifted right by
  // 11; the low byte of the result is the text byte. The state then advances with the whole 16-bit
  // value, filler included, so one dropped or reordered byte garbles everything after it. A
  // trailing odd byte is ignored.
  uint64_t s = 0x2F6B19C3;
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint16_t pair = static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) |
                                                static_cast<uint8_t>(bytes[i + 1]) << 8);
    const uint16_t v = static_cast<uint16_t>(pair ^ static_cast<uint16_t>(s >> 11));
    text.push_back(static_cast<char>(v & 0xFF));
    s = (s * 0x61D0A4E5 + static_cast<uint64_t>(v) * 256 + 0x0B9C5D21) ^ (s >> 19);
  }
  return text;
}

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;  // descrambled when it was an octet stream
};

// Sends one request, reads until the server closes, and splits the raw reply; a reply without a
// complete head gives status 0.
Answer Get(uint16_t port, const std::string& query) {
  testing::RawClient client(port);
  client.Send(testing::EngineGet("127.0.0.1", std::string(kRouteTracePath) + "?" + query));
  client.ReadUntilClosed(10000);
  const std::string& raw = client.received();
  Answer a;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return a;
  // The status code sits at offset 9 of a line such as "HTTP/1.1 200 OK".
  a.status = std::stoi(raw.substr(9, 3));
  const size_t ct = raw.find("Content-Type: ");
  if (ct != std::string::npos && ct < end) {
    a.content_type = raw.substr(ct + 14, raw.find("\r\n", ct) - ct - 14);
  }
  a.body = raw.substr(end + 4);
  // The scrambled form is descrambled here, so every test compares plain lines whichever form the
  // server sent.
  if (a.content_type == "application/octet-stream") a.body = Descramble(a.body);
  return a;
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class RouteServiceTest : public ::testing::Test {
 protected:
  // Port 0 lets the server bind any free port, and quiet keeps request lines out of the test
  // output; both override whatever settings the test passes.
  void Start(ServerSettings s = {}) {
    s.port = 0;
    s.quiet = true;
    server_ = std::make_unique<testing::RunningServer>(s);
  }
  uint16_t port() const { return server_->port(); }

  FakeIcmpNetwork net_;
  // Declared after net_ and before server_, so it is built after the fake network and destroyed
  // only after the server is gone.
  platform::ScopedIcmpEchoOpener use_{net_.Opener()};
  std::unique_ptr<testing::RunningServer> server_;
};

TEST_F(RouteServiceTest, TracesBackToTheClientAndStreamsScrambledLines) {
  net_.SetPath({{Ip(10, 0, 0, 1)}, {Ip(10, 0, 0, 2), false, 0, 2}}, {Ip(127, 0, 0, 1)});
  Start();
  const Answer a = Get(port(),
                       "proto=2&url=127.0.0.1&dh=x&pph=3&pt=500&nh=0&nhr=2&ppn=4&nt=400"
                       "&al=true&omni=false&tspec=-3");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/octet-stream");
  const std::vector<std::string> lines = Lines(a.body);
  ASSERT_GE(lines.size(), 4u) << a.body;
  EXPECT_TRUE(lines[0].starts_with("dnstime=")) << lines[0];
  EXPECT_EQ(lines.back(), "eof");
  // The last three lines are the final percent, the full route and eof, in that order.
  EXPECT_EQ(lines[lines.size() - 3], "percent=100");
  EXPECT_EQ(lines[lines.size() - 2],
            "route=127.0.0.1,127.0.0.1,127.0.0.1,0,1;10.0.0.1;1;1;1;0;0;-;-;-,"
            "2;10.0.0.2;2;2;2;0;0;-;-;-,3;127.0.0.1;1;1;1;0;0;-;-;-");
  // With pph=3, each hop up to the client's own address, three TTLs here, got exactly three
  // probes.
  for (int ttl = 1; ttl <= 3; ++ttl) EXPECT_EQ(net_.ProbesTo(ttl), 3) << ttl;
}

TEST_F(RouteServiceTest, PlainTextAndTheGapAfterSilentHops) {
  net_.SetPath({{Ip(10, 0, 0, 1)}, {0, true}, {0, true}}, {Ip(127, 0, 0, 1), true});
  ServerSettings s;
  s.route.scramble = false;
  s.route.max_hops = 6;
  Start(s);
  // nt=150 is below pt=300, so probes wait 150 ms; nhr=2 limits how many silent hops are probed
  // past the last answering one, which the probe counts below check.
  const Answer a = Get(port(), "url=127.0.0.1&pph=2&pt=300&nt=150&nhr=2");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/plain");
  const std::vector<std::string> lines = Lines(a.body);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "route=127.0.0.1,127.0.0.1,127.0.0.1,0,1;10.0.0.1;1;1;1;0;0;-;-;-,"
            "999;-;-1;-1;-1;0;100;-;-;-,1000;127.0.0.1;-1;-1;-1;0;100;-;-;-");
  EXPECT_EQ(net_.ProbesTo(4), 0) << "the window is the last answering hop + null hops";
  EXPECT_EQ(net_.Outstanding(), 0);
}

TEST_F(RouteServiceTest, RefusesAddressesOutsideWhatItMayTrace) {
  Start();
  EXPECT_EQ(Get(port(), "url=10.9.9.9").status, 403);
  EXPECT_EQ(Get(port(), "url=").status, 400);
  EXPECT_EQ(Get(port(), "url=0.0.0.0").status, 400);
  EXPECT_EQ(net_.TotalProbes(), 0);
}

TEST_F(RouteServiceTest, AllowedPrefixes) {
  net_.SetPath({}, {Ip(10, 9, 9, 9)});
  ServerSettings s;
  s.route.allow = {"10.9.0.0/16"};
  Start(s);
  const Answer a = Get(port(), "url=10.9.9.9&pph=1&pt=200");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("route=10.9.9.9,10.9.9.9,127.0.0.1,0,1;10.9.9.9;"), std::string::npos)
      << a.body;
  EXPECT_EQ(Get(port(), "url=10.8.9.9").status, 403);
}

TEST_F(RouteServiceTest, BadNumbersAndLimits) {
  Start();
  // Each query breaks one bound: pph 31 is over 30, pt is below 0 or over 30000, nt is over 60000,
  // nhr 65 is over 64 and nh 256 is over 255; the first pph is not a number at all.
  for (const char* q : {"url=127.0.0.1&pph=abc", "url=127.0.0.1&pph=31", "url=127.0.0.1&pt=-1",
                        "url=127.0.0.1&pt=3600000", "url=127.0.0.1&nt=99999999999",
                        "url=127.0.0.1&nhr=65", "url=127.0.0.1&nh=256"}) {
    EXPECT_EQ(Get(port(), q).status, 400) << q;
  }
  EXPECT_EQ(net_.TotalProbes(), 0);
}

TEST_F(RouteServiceTest, BusyAndWithoutIcmpRights) {
  ServerSettings s;
  // With max_traces 0 the very first trace already counts 1 > 0 and gets 503.
  s.route.max_traces = 0;
  Start(s);
  EXPECT_EQ(Get(port(), "url=127.0.0.1").status, 503);
  // The first server is stopped and a new one starts with default settings, so the refusal below
  // comes from the failing ICMP open rather than from the trace limit.
  server_.reset();
  net_.SetOpenFails(true);
  Start();
  const Answer a = Get(port(), "url=127.0.0.1");
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.body.find("no ICMP socket"), std::string::npos);
}

TEST(RouteServicePieces, PrefixesAndScrambler) {
  EXPECT_TRUE(InPrefix(Ip(10, 77, 3, 4), *ParsePrefix("10.77.0.0/16")));
  EXPECT_FALSE(InPrefix(Ip(10, 78, 3, 4), *ParsePrefix("10.77.0.0/16")));
  EXPECT_TRUE(InPrefix(Ip(1, 2, 3, 4), *ParsePrefix("0.0.0.0/0")));
  // A prefix without a length stands for that one address only.
  EXPECT_TRUE(InPrefix(Ip(127, 0, 0, 1), *ParsePrefix("127.0.0.1")));
  EXPECT_FALSE(InPrefix(Ip(127, 0, 0, 2), *ParsePrefix("127.0.0.1")));
  for (const char* bad : {"", "10.0.0", "10.0.0.0/33", "10.0.0.0/", "x/8", "10.0.0.0/8x"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
  TraceScrambler s;
  const std::string first = s.Scramble("route=1,2\n");
  const std::string second = s.Scramble("eof\n");
  // Every text byte becomes two output bytes, so ten characters give twenty.
  EXPECT_EQ(first.size(), 20u);
  // The scrambler's state carries on across calls, so the two pieces descramble only as one stream
  // read from the same starting state.
  EXPECT_EQ(Descramble(first + second), "route=1,2\neof\n");
}

}  // namespace
}  // namespace zorvi::testserver
