// The session fed from memory: the request, then -- once the session has written its 101 --
// frames in every split.
#include "wsserver/http_server_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "testing/memory_stream.h"
#include "wsserver/ws_peer_fixture.h"

namespace zorvi::wsserver {
namespace {

using testing::kSampleAccept;
using testing::MaskedFrame;
using testing::ScopedAgentLog;
using testing::UpgradeRequest;

// The exact 101 answer the session must write first. RunSession counts a run as answered only when
// the written bytes begin with this text, and keeps what follows as the frames the session sent.
const std::string kResponse = std::string(
                                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                              kSampleAccept + "\r\n\r\n";

// Each int is cut to one char, so frames and headers can be written as hex values such as 0x88,
// 0x00 without escape sequences in string literals.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Hands out the request; the frame pieces are queued only when the 101 has been written, the
// way a conforming client waits for it. A guard ends every operation after a generous number.
class HandshakeThenFrames final : public platform::Stream {
 public:
  // The request is queued at once, while the pieces wait in pieces_ until Write sees the end of a
  // header block. With end false the input stays open after the pieces, so the session has to stop
  // on its own rather than on end of input.
  HandshakeThenFrames(std::string request, std::vector<std::string> pieces, bool end = true)
      : pieces_(std::move(pieces)), end_(end) {
    inner_.QueueInput(std::move(request));
    inner_.FailAfter(20000);
  }
  // For requests that are never answered, released_ stays false and EndInput is never called, so
  // this ends the input right after the request; otherwise only the operation guard would stop the
  // reads.
  void EndNow() { inner_.EndInput(); }
  void SetMaxChunk(size_t n) { inner_.SetMaxChunk(n); }
  void FailAfter(int n) { inner_.FailAfter(n); }
  std::string written() const { return inner_.written(); }
  int operations() const { return inner_.operations(); }

  // The released pieces reach the session only through inner_'s queue, so reads simply pass
  // through.
  int Read(void* buffer, size_t size, int timeout_ms) override {
    return inner_.Read(buffer, size, timeout_ms);
  }
  int Write(const void* data, size_t size, int timeout_ms) override {
    int n = inner_.Write(data, size, timeout_ms);
    // The search covers everything written so far, so a 101 written in one call or in several
    // calls is detected. released_ makes the pieces queue exactly once, and they are queued before
    // the session's next read.
    if (!released_ && inner_.written().find("\r\n\r\n") != std::string::npos) {
      released_ = true;
      for (auto& p : pieces_) inner_.QueueInput(p);
      if (end_) inner_.EndInput();
    }
    return n;
  }
  void Close() override { inner_.Close(); }

 private:
  zorvi::testing::ScriptedStream inner_;
  std::vector<std::string> pieces_;
  bool end_;
  // Set by the write that completes the first header block; after that, writes only pass through.
  bool released_ = false;
};

// Each routed message with the connection id it came with.
using Routed = std::vector<std::pair<int, std::string>>;

// What one run leaves behind, collected after Run returns. operations is the stream's own count,
// compared with small bounds to show that a session ended on its own rather than through the
// 20000-operation guard.
struct Outcome {
  Routed routed;
  std::string written;  // after the 101, when there was one
  bool answered = false;
  SessionState state = SessionState::kReadingRequest;
  int operations = 0;
};

// Runs the session to completion on the calling thread with id 7, which is why routed ids and log
// lines say 7. The router captures out by reference, so messages land directly in the result.
Outcome RunSession(std::unique_ptr<HandshakeThenFrames> stream) {
  Outcome out;
  // The stream moves into the session, so raw is kept to read what was written. All reads through
  // raw happen before session leaves scope at the end of this function.
  HandshakeThenFrames* raw = stream.get();
  HttpServerSession session(7, std::move(stream), [&](int id, std::string_view text) {
    out.routed.emplace_back(id, std::string(text));
  });
  // Run is expected to return 0 in every test, including runs that end on a bad request, a close
  // or a failing stream.
  EXPECT_EQ(session.Run(), 0);
  out.state = session.state();
  std::string all = raw->written();
  out.answered = all.compare(0, kResponse.size(), kResponse) == 0;
  // Without a 101 nothing is stripped, so the tests that expect no response can check that written
  // is empty.
  out.written = out.answered ? all.substr(kResponse.size()) : all;
  out.operations = raw->operations();
  return out;
}

// The common case: the standard upgrade request, followed by the given pieces queued in order.
Outcome RunFrames(std::vector<std::string> pieces, bool end = true) {
  return RunSession(
      std::make_unique<HandshakeThenFrames>(UpgradeRequest(), std::move(pieces), end));
}

// With no frames the input ends straight after the 101, so the session reads end of input and
// ends. The log must hold exactly these four lines, in this order.
TEST(HttpServerSessionTest, AnswersTheUpgradeWithTheRfcSampleAccept) {
  ScopedAgentLog log;
  Outcome out = RunFrames({});
  EXPECT_TRUE(out.answered);
  EXPECT_EQ(out.written, "");
  EXPECT_EQ(out.state, SessionState::kEnded);
  EXPECT_EQ(log.Text(),
            "New connection on socket 7\n"
            "Starting unsecured HTTP session thread for socket 7\n"
            "Upgrade to websocket\n"
            "Destroying HttpServerSession on socket 7\n");
}

// Each request is followed at once by end of input. None may produce any bytes, and each must
// still leave the session in kEnded.
TEST(HttpServerSessionTest, RequestsThatGetNoResponseAtAll) {
  struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"lower-case header name", UpgradeRequest("upgrade: websocket")},
      {"plain GET", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"POST", "POST / HTTP/1.1\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n"},
      {"other method", "OPTIONS / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"},
      {"request line of two parts", "GET /\r\nUpgrade: websocket\r\n\r\n"},
      {"request without its end", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n"},
      {"request of 9999 bytes without its end", "GET / HTTP/1.1\r\nX: " + std::string(9990, 'a')},
  };
  // With the header name in lower case the request gets no answer, while a mixed-case value is
  // accepted in the next test. The two-part request line lacks the HTTP version.
  for (const auto& c : cases) {
    auto stream = std::make_unique<HandshakeThenFrames>(c.request, std::vector<std::string>{});
    stream->EndNow();
    Outcome out = RunSession(std::move(stream));
    EXPECT_FALSE(out.answered) << c.name;
    EXPECT_EQ(out.written, "") << c.name;
    EXPECT_EQ(out.state, SessionState::kEnded) << c.name;
  }
}

// The value "WebSocket" is accepted and the following text frame is routed, so the value check
// ignores case.
TEST(HttpServerSessionTest, UpgradeValueIsComparedInLowerCase) {
  Outcome out = RunSession(std::make_unique<HandshakeThenFrames>(
      UpgradeRequest("Upgrade: WebSocket"), std::vector<std::string>{MaskedFrame(1, "hi")}));
  EXPECT_TRUE(out.answered);
  EXPECT_EQ(out.routed, (Routed{{7, "hi"}}));
}

// "Hel" + "lo" + "" as FIN-clear text, FIN-clear continuation, FIN continuation.
const std::string kThreeFrames =
    MaskedFrame(1, "Hel", false) + MaskedFrame(0, "lo", false) + MaskedFrame(0, "", true);

TEST(HttpServerSessionTest, ThreeFrameMessageReachesTheRouterOnceAtEverySplit) {
  // cut runs from 0 to the full size inclusive. An empty first piece and an empty second piece are
  // both tried, along with every split inside headers, masks and payloads. Each run must route one
  // message, "Hello", joined from the fragments.
  for (size_t cut = 0; cut <= kThreeFrames.size(); ++cut) {
    Outcome out = RunFrames({kThreeFrames.substr(0, cut), kThreeFrames.substr(cut)});
    EXPECT_EQ(out.routed, (Routed{{7, "Hello"}})) << "cut " << cut;
  }
  // And one byte per read.
  auto stream = std::make_unique<HandshakeThenFrames>(UpgradeRequest(),
                                                      std::vector<std::string>{kThreeFrames});
  stream->SetMaxChunk(1);
  EXPECT_EQ(RunSession(std::move(stream)).routed, (Routed{{7, "Hello"}}));
}

TEST(HttpServerSessionTest, GoldenRfcFrameAtEverySplit) {
  // RFC 6455 section 5.7: masked "Hello".
  const std::string hello =
      Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  // b starts at a, so empty middle and outer pieces are included. For this 11-byte frame that is
  // 78 pairs (12 + 11 + ... + 1).
  for (size_t a = 0; a <= hello.size(); ++a) {
    for (size_t b = a; b <= hello.size(); ++b) {
      Outcome out = RunFrames({hello.substr(0, a), hello.substr(a, b - a), hello.substr(b)});
      EXPECT_EQ(out.routed, (Routed{{7, "Hello"}})) << a << "," << b;
    }
  }
}

TEST(HttpServerSessionTest, ControlFrameBetweenFragmentsIsHandledAtOnce) {
  // The ping and the complete text frame "between" arrive while "Hel" is still waiting for its
  // last fragment. Each is handled as it comes, so "between" is routed before the message
  // completes as "Hello".
  const std::string stream = MaskedFrame(1, "Hel", false) + MaskedFrame(9, "ping") +
                             MaskedFrame(1, "between") + MaskedFrame(0, "lo", true);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Outcome out = RunFrames({stream.substr(0, cut), stream.substr(cut)});
    EXPECT_EQ(out.routed, (Routed{{7, "between"}, {7, "Hello"}})) << "cut " << cut;
    EXPECT_EQ(out.written, "") << "cut " << cut;  // the ping is not answered
  }
  // A close between fragments is answered before the message could ever complete.
  Outcome out =
      RunFrames({MaskedFrame(1, "Hel", false) + MaskedFrame(8, "") + MaskedFrame(0, "lo", true)});
  // Only the empty close frame is written. The waiting "Hel" is never routed, because the session
  // ends on the close.
  EXPECT_EQ(out.written, Bytes({0x88, 0x00}));
  EXPECT_TRUE(out.routed.empty());
}

TEST(HttpServerSessionTest, PingIsNotAnsweredAndTheSessionStaysOpen) {
  // Neither the ping with a payload nor the empty pong (opcode 10) writes anything, and the text
  // frame after them is still routed.
  Outcome out = RunFrames(
      {MaskedFrame(9, "are you there"), MaskedFrame(10, ""), MaskedFrame(1, "still open")});
  EXPECT_EQ(out.written, "");
  EXPECT_EQ(out.routed, (Routed{{7, "still open"}}));
}

TEST(HttpServerSessionTest, CloseIsAnsweredWithAnEmptyCloseFrameAndEndsTheSession) {
  ScopedAgentLog log;
  // No end of input: the session must end by itself.
  Outcome out = RunFrames({MaskedFrame(8, Bytes({0x03, 0xE8})), MaskedFrame(1, "late")},
                          /*end=*/false);
  EXPECT_EQ(out.written, Bytes({0x88, 0x00}));
  EXPECT_EQ(out.state, SessionState::kEnded);
  EXPECT_TRUE(out.routed.empty());
  EXPECT_LT(out.operations, 100);
  EXPECT_EQ(log.Count("Connection closed by remote\n"), 1);
}

TEST(HttpServerSessionTest, UnexpectedOpcodesAreLoggedAndIgnored) {
  ScopedAgentLog log;
  // The two type 2 counts come from the lone binary frame and from the first fragment of the
  // fragmented one. Its continuation adds no further type 2 count and is not routed, and the text
  // frame after all of them still is.
  Outcome out = RunFrames({MaskedFrame(2, "binary"), MaskedFrame(0xB, ""),
                           MaskedFrame(2, "bi", false) + MaskedFrame(0, "nary", true),
                           MaskedFrame(1, "text")});
  EXPECT_EQ(out.routed, (Routed{{7, "text"}}));
  EXPECT_EQ(out.written, "");
  EXPECT_EQ(log.Count("Unexpected opcode type 2"), 2);
  EXPECT_EQ(log.Count("Unexpected opcode type 11"), 1);
  // The line carries no newline of its own.
  EXPECT_NE(log.Text().find("Unexpected opcode type 2Unexpected opcode type 11"),
            std::string::npos);
}

TEST(HttpServerSessionTest, FrameOverTheBufferEndsTheSession) {
  // 8 + 9991 = 9999 bytes is the largest frame that fits.
  const std::string largest(9991, 'L');
  Outcome ok = RunFrames({MaskedFrame(1, largest)});
  ASSERT_EQ(ok.routed.size(), 1u);
  EXPECT_EQ(ok.routed[0], std::make_pair(7, largest));

  // One byte more: the session ends even though the peer keeps the connection open.
  Outcome over = RunFrames({MaskedFrame(1, std::string(9992, 'L')), MaskedFrame(1, "after")},
                           /*end=*/false);
  EXPECT_TRUE(over.routed.empty());
  EXPECT_EQ(over.state, SessionState::kEnded);
  EXPECT_LT(over.operations, 100);
}

TEST(HttpServerSessionTest, TwoFramesInOneReadAreHandledInOrder) {
  // Both frames are queued as one piece, so they can arrive in a single read. Both must be routed,
  // in their order.
  Outcome out = RunFrames({MaskedFrame(1, "first") + MaskedFrame(1, "second")});
  EXPECT_EQ(out.routed, (Routed{{7, "first"}, {7, "second"}}));
}

TEST(HttpServerSessionTest, RoutesExactlyThePayloadBytes) {
  // The explicit length 6 keeps the embedded NUL. '%%' and 0xff check that the router gets the
  // payload byte for byte, with no format handling or conversion on the way in.
  const std::string payload("a\0b%%\xff", 6);
  Outcome out = RunFrames({MaskedFrame(1, payload)});
  ASSERT_EQ(out.routed.size(), 1u);
  EXPECT_EQ(out.routed[0], std::make_pair(7, payload));
}

TEST(HttpServerSessionTest, EveryFailurePointEndsTheSessionCleanly) {
  const std::vector<std::string> pieces = {kThreeFrames, MaskedFrame(8, "")};
  // Count the operations of a full run, then fail after each number of them.
  const int total = RunFrames(pieces).operations;
  ASSERT_GT(total, 3);
  // At every failure point the session must reach kEnded. A failure may cut the message off, but
  // it must never be routed twice.
  for (int n = 0; n <= total; ++n) {
    auto stream = std::make_unique<HandshakeThenFrames>(UpgradeRequest(), pieces);
    stream->FailAfter(n);
    Outcome out = RunSession(std::move(stream));
    EXPECT_EQ(out.state, SessionState::kEnded) << n;
    EXPECT_LE(out.routed.size(), 1u) << n;
  }
}

// A frame is written straight onto a bare stream, with no handshake. Lengths up to 125 sit in the
// 7-bit field. Lengths from 126 to 65535 take the 126 marker and a 16-bit big-endian length, and
// larger ones take the 127 marker and a 64-bit length, as in RFC 6455.
TEST(HttpServerSessionTest, OutgoingLengthEncodings) {
  struct {
    size_t length;
    std::string header;
  } cases[] = {
      {125, Bytes({0x81, 0x7D})},
      {126, Bytes({0x81, 0x7E, 0x00, 0x7E})},
      {65535, Bytes({0x81, 0x7E, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    auto stream = std::make_unique<zorvi::testing::ScriptedStream>();
    auto* raw = stream.get();
    // A null router is enough here, because Run is never called.
    HttpServerSession session(3, std::move(stream), nullptr);
    const std::string payload(c.length, 'q');
    ASSERT_TRUE(session.SendFrame(1, payload));
    // Header and payload must appear as one contiguous run of bytes, with nothing after them.
    EXPECT_EQ(raw->written(), c.header + payload) << c.length;
  }
}

TEST(HttpServerSessionTest, SendTextOnlyWhileOpenAndShortWritesAreLogged) {
  ScopedAgentLog log;
  auto stream = std::make_unique<zorvi::testing::ScriptedStream>();
  auto* raw = stream.get();
  // From here on, every operation on this stream fails.
  raw->FailAfter(0);
  HttpServerSession session(3, std::move(stream), nullptr);
  // The session was never run, so it is not open. SendText writes nothing, does not touch the
  // stream (as the zero operation count shows) and logs nothing.
  session.SendText("not yet open");
  EXPECT_EQ(raw->written(), "");
  EXPECT_EQ(raw->operations(), 0);
  // SendFrame, unlike SendText, goes to the stream before any upgrade. The failed write makes it
  // return false and log the one "Send failed" line.
  EXPECT_FALSE(session.SendFrame(1, "x"));
  EXPECT_EQ(log.Count("Send failed\n"), 1);
}

// A connection that takes the upgrade request, then reads nothing more until closed; writes
// after the 101 answer get only the first `accept_after_upgrade` bytes through (-1 keeps them
// whole), as a peer that has stopped reading would leave them.
class StalledPeer final : public platform::Stream {
 public:
  explicit StalledPeer(int accept_after_upgrade) : accept_(accept_after_upgrade) {}
  // The first read hands out the upgrade request at once, cut to the buffer size. Every later read
  // blocks until Close or the timeout, then returns -1 after a close and 0 otherwise.
  int Read(void* buffer, size_t size, int timeout_ms) override {
    MutexLock lock(&mutex_);
    if (closed_) return -1;
    if (!request_sent_) {
      const std::string request = UpgradeRequest();
      request_sent_ = true;
      const size_t n = std::min(size, request.size());
      std::memcpy(buffer, request.data(), n);
      return static_cast<int>(n);
    }
    changed_.WaitFor(&mutex_, std::chrono::milliseconds(timeout_ms));
    return closed_ ? -1 : 0;
  }
  // The first write is taken as the 101 answer and is accepted whole without being kept, so
  // frames_ holds only what the session sends afterwards.
  int Write(const void* data, size_t size, int /*timeout_ms*/) override {
    MutexLock lock(&mutex_);
    if (closed_) return -1;
    size_t n = size;
    if (upgraded_ && accept_ >= 0) n = std::min(size, static_cast<size_t>(accept_));
    if (!upgraded_) {
      upgraded_ = true;
    } else {
      frames_.append(static_cast<const char*>(data), n);
    }
    return static_cast<int>(n);
  }
  // Wakes any read blocked in WaitFor so that it returns -1.
  void Close() override {
    MutexLock lock(&mutex_);
    closed_ = true;
    changed_.NotifyAll();
  }
  std::string frames() const {
    MutexLock lock(&mutex_);
    return frames_;
  }

 private:
  const int accept_;
  mutable Mutex mutex_;
  CondVar changed_;
  bool request_sent_ GUARDED_BY(mutex_) = false;
  bool upgraded_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::string frames_ GUARDED_BY(mutex_);
};

// Polls every millisecond for up to five seconds, because the session runs on its own thread and
// offers nothing to wait on; false means the deadline passed. It takes a plain function pointer,
// so only capture-free lambdas fit.
bool WaitForState(const HttpServerSession& session, bool (*done)(const HttpServerSession&)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done(session)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(HttpServerSessionTest, AShortFrameWriteEndsTheSessionAndNothingFollowsIt) {
  ScopedAgentLog log;
  // Only 4 bytes of each write after the 101 get through, fewer than any frame carrying this text.
  auto stream = std::make_unique<StalledPeer>(4);
  StalledPeer* peer = stream.get();
  HttpServerSession session(9, std::move(stream), nullptr);
  // Start runs the session on its own thread. The test waits for kOpen before sending from the
  // test thread.
  ASSERT_TRUE(session.Start());
  ASSERT_TRUE(WaitForState(
      session, [](const HttpServerSession& s) { return s.state() == SessionState::kOpen; }));
  session.SendText("a message longer than four bytes");
  EXPECT_EQ(peer->frames().size(), 4u) << "only the part that went out";
  EXPECT_EQ(log.Count("Send failed\n"), 1);
  // The session ends by itself: its thread returns without anyone destroying it.
  EXPECT_TRUE(WaitForState(session, [](const HttpServerSession& s) { return s.finished(); }));
  // After a partial frame the byte stream is out of step with frame boundaries, and the unchanged
  // size shows nothing more is written.
  session.SendText("never after a broken frame");
  EXPECT_EQ(peer->frames().size(), 4u);
  // Destroy is still needed after the session has ended by itself.
  session.Destroy();
}

TEST(HttpServerSessionTest, TextThatIsNotUtf8GoesOutAsUtf8) {
  ScopedAgentLog log;
  // -1 lets every write through whole, so frames_ holds complete frames.
  auto stream = std::make_unique<StalledPeer>(-1);
  StalledPeer* peer = stream.get();
  HttpServerSession session(9, std::move(stream), nullptr);
  ASSERT_TRUE(session.Start());
  ASSERT_TRUE(WaitForState(
      session, [](const HttpServerSession& s) { return s.state() == SessionState::kOpen; }));
  // The byte 0xE9 alone is not valid UTF-8. It goes out as the two bytes 0xC3 0xA9, so the length
  // byte is 5 rather than 4.
  session.SendText("caf\xE9");
  EXPECT_EQ(peer->frames(), Bytes({0x81, 5}) + "caf\xC3\xA9");
  // Text that is already valid UTF-8 goes out unchanged; "ok " plus two bytes also gives length 5.
  session.SendText("ok \xC3\xA9");
  EXPECT_EQ(peer->frames(), Bytes({0x81, 5}) + "caf\xC3\xA9" + Bytes({0x81, 5}) + "ok \xC3\xA9");
  session.Destroy();
}

}  // namespace
}  // namespace zorvi::wsserver
