/*
 * Runs the engine's socket layer against real loopback sockets. Each test opens a listener or UDP
 * peer from the testing helpers, then calls the engine's connect, receive, send, resolve, bind and
 * buffer-size functions. It checks their answers, the socket's flags and the exact engine log
 * text. Timing checks use steady_clock, with lower bounds a little below the requested wait and
 * generous upper bounds.
 */
#include "engine/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_log.h"
#include "engine/random_fill.h"
#include "testing/fake_clock.h"
#include "testing/loopback.h"

namespace zorvi::engine {
namespace {

using testing::LoopbackListener;
using testing::UniqueFd;

class SocketTest : public ::testing::Test {
 protected:
  // A fresh log for each test, so that Log() holds only the lines this test caused.
  void SetUp() override { ASSERT_EQ(LogInit(1 << 18), 0); }

  static std::string Log() {
    std::string text;
    LogGetText(&text);
    return text;
  }
  static bool Logged(const std::string& s) { return Log().find(s) != std::string::npos; }

  static int64_t MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
  }
};

TEST_F(SocketTest, ConnectMeasuresTimeAndLogs) {
  LoopbackListener listener;
  // Starts negative, so a value of at least 1 shows that the connect wrote it.
  int time_ms = -5;
  EngineSocketPtr s = TcpConnectTimed("127.0.0.1", listener.port(), &time_ms);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(time_ms, 1);
  EXPECT_EQ(s->magic.load(), kSocketMagic);
  EXPECT_EQ(s->failed.load(), 0);
  EXPECT_TRUE(Logged("TcpConnect: Connecting to 127.0.0.1 port " + std::to_string(listener.port()) +
                     "...\n"));
  EXPECT_TRUE(Logged("TcpConnect: Socket " + std::to_string(s->socket) +
                     " connected OK. Rtt=" + std::to_string(time_ms) + "\n"));
  // The engine keeps the local address of the last TCP connection, which over loopback is
  // 127.0.0.1.
  EXPECT_EQ(GetLocalAddress(), 0x7F000001u);
  // The socket is back in blocking mode.
  EXPECT_EQ(fcntl(s->socket, F_GETFL) & O_NONBLOCK, 0);
  // A successful connect leaves a 1 ms timer period set and held.
  EXPECT_EQ(TimerPeriodMs(), 1u);
  EXPECT_TRUE(TimerPeriodHeld());
}

TEST_F(SocketTest, ConnectWithinTheSameMillisecondCountsAsOne) {
  LoopbackListener listener;
  // With no time passing, the measured time is 0 ms, and the expected 1 shows it is floored at one
  // millisecond.
  testing::ScopedFakeClock frozen;  // the clock does not move during the connect
  int time_ms = 0;
  EngineSocketPtr s = TcpConnectTimed("127.0.0.1", listener.port(), &time_ms);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(time_ms, 1);
}

TEST_F(SocketTest, PortInTheHostTextIsIgnored) {
  LoopbackListener listener;
  // The ":1" in the text would name another port; reaching the listener shows the port argument is
  // the one used.
  EngineSocketPtr s = TcpConnectDefault("127.0.0.1:1", listener.port());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->peer.port, listener.port());
  EXPECT_TRUE(listener.Accept().valid());
}

TEST_F(SocketTest, BadPortsAndEmptyHosts) {
  for (int port : {0, 65536}) {
    // The log is reset on each round, so the exact comparison below sees only this attempt's line.
    ASSERT_EQ(LogInit(1 << 16), 0);
    int time_ms = 7;
    EXPECT_EQ(TcpConnectTimed("127.0.0.1", port, &time_ms), nullptr);
    EXPECT_EQ(time_ms, -1);
    // The message reads 0 for both 0 and 65536.
    EXPECT_EQ(Log(), "TcpConnect: Bad port (0)\n");
  }
  int time_ms = 7;
  EXPECT_EQ(TcpConnectTimed("", 80, &time_ms), nullptr);
  EXPECT_EQ(TcpConnectTimed(nullptr, 80, &time_ms), nullptr);
  // Unlike a bad port, a missing host leaves time_ms at the 7 it held before the call.
  EXPECT_EQ(time_ms, 7) << "no host: the time output is untouched";
}

TEST_F(SocketTest, RefusedConnectFails) {
  uint16_t port;
  {
    // The listener closes when this scope ends, so a connect to its port is expected to be
    // refused.
    LoopbackListener gone;
    port = gone.port();
  }
  int time_ms = 0;
  EXPECT_EQ(TcpConnectTimed("127.0.0.1", port, &time_ms), nullptr);
  EXPECT_EQ(time_ms, -1);
  EXPECT_TRUE(Logged("Connect failed [127.0.0.1:" + std::to_string(port) + "]\n"));
}

// A listener whose accept queue is full drops new handshakes, so the connect gets no answer
// and must give up after its time-out.
TEST_F(SocketTest, UnansweredConnectTimesOut) {
  // Up to eight non-blocking connects fill the zero-length queue, and the loop stops at the first
  // one that does not complete within 200 ms.
  LoopbackListener listener(/*backlog=*/0);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port());
    connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    pollfd p{fd.get(), POLLOUT, 0};
    bool connected = poll(&p, 1, 200) > 0;
    fillers.push_back(std::move(fd));
    if (!connected) break;  // the queue is full: this one hangs as well
  }
  auto start = std::chrono::steady_clock::now();
  int time_ms = 0;
  // The last argument is a 300 ms limit. The bounds allow 20 ms of timer slack below it and ample
  // room above.
  EXPECT_EQ(TcpConnect("127.0.0.1", listener.port(), &time_ms, 0, 0, 300), nullptr);
  int64_t spent = MsSince(start);
  EXPECT_EQ(time_ms, -1);
  EXPECT_GE(spent, 280);
  EXPECT_LT(spent, 3000);
  EXPECT_TRUE(Logged("Connect failed [127.0.0.1:" + std::to_string(listener.port()) + "]\n"));
}

TEST_F(SocketTest, ReceiveQuietDataAndClose) {
  LoopbackListener listener;
  EngineSocketPtr s = TcpConnectDefault("127.0.0.1", listener.port());
  ASSERT_NE(s, nullptr);
  UniqueFd peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  char buf[64];

  auto start = std::chrono::steady_clock::now();
  // A 50000 µs wait with no data answers 0 and does not set the failed flag; 45 ms allows for
  // rounding.
  EXPECT_EQ(SocketReceive(s.get(), 0, 50000, buf, sizeof(buf)), 0);
  EXPECT_GE(MsSince(start), 45);
  EXPECT_EQ(s->failed.load(), 0);

  ASSERT_EQ(send(peer.get(), "hello", 5, 0), 5);
  int n = SocketReceive(s.get(), 1, 0, buf, sizeof(buf));
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // Closing the peer makes the ready socket read zero bytes. SocketReceive takes that as the
  // peer's end, answers -1 and sets the flag.
  peer.Reset();
  EXPECT_EQ(SocketReceive(s.get(), 1, 0, buf, sizeof(buf)), -1);
  EXPECT_EQ(s->failed.load(), 1);
}

TEST_F(SocketTest, SendAllToAPeerThatStopsReadingReturnsShort) {
  LoopbackListener listener;
  int time_ms = 0;
  // The send buffer is set to 16384 bytes, and the log line checked later confirms it.
  EngineSocketPtr s = TcpConnectSized("127.0.0.1", listener.port(), &time_ms, 0, 16384);
  ASSERT_NE(s, nullptr);
  UniqueFd peer = listener.Accept();
  int small = 4096;
  // With a small receive buffer on the peer and no reads, 16 MiB cannot fit. SocketSendAll gives
  // up at its 300 ms limit with a short count.
  setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::vector<uint8_t> data(16 << 20, 0x5A);
  auto start = std::chrono::steady_clock::now();
  int sent = SocketSendAll(s.get(), 0, 300000, data.data(), static_cast<int>(data.size()));
  int64_t spent = MsSince(start);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(data.size()));
  EXPECT_GE(spent, 290);
  EXPECT_LT(spent, 2000);
  EXPECT_EQ(s->failed.load(), 0) << "a full buffer is not a failure";
  EXPECT_TRUE(Logged("Set send buffer size to 16384."));

  // Once the peer is gone the send fails and the flag is set.
  peer.Reset();
  // A send after the peer closed can still be taken locally, and the error shows only on a later
  // one. So up to 50 rounds of 100 ms are tried until the flag is set.
  for (int i = 0; i < 50 && s->failed.load() == 0; ++i) {
    SocketSendAll(s.get(), 0, 100000, data.data(), 65536);
  }
  EXPECT_EQ(s->failed.load(), 1);
}

TEST_F(SocketTest, SendFillerSlicesTheRandomBuffer) {
  LoopbackListener listener;
  EngineSocketPtr s = TcpConnectDefault("127.0.0.1", listener.port());
  ASSERT_NE(s, nullptr);
  UniqueFd peer = listener.Accept();
  EXPECT_EQ(SocketSendFiller(s.get(), 1000), 1000);
  // 100000 is above kFillerBufferSize, so the send is cut to the buffer size.
  EXPECT_EQ(SocketSendFiller(s.get(), 100000), kFillerBufferSize) << "capped at 65535";
  // A zero length sends nothing and answers 0.
  EXPECT_EQ(SocketSendFiller(s.get(), 0), 0);
  std::string got;
  char buf[70000];
  // TCP may split the stream, so reading goes on until all 1000 + kFillerBufferSize bytes have
  // come.
  while (got.size() < 1000u + kFillerBufferSize) {
    ssize_t n = recv(peer.get(), buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // The capped send is the whole buffer, from its start.
  const uint8_t* filler = RandomFillBuffer(kFillerBufferSize);
  // A length equal to the buffer size always starts at offset 0, because offset + length is at
  // least the size. So everything after the first 1000 bytes is the whole buffer. RandomFillBuffer
  // answers the same bytes here because the length is not larger.
  EXPECT_EQ(got.substr(1000),
            std::string(reinterpret_cast<const char*>(filler), kFillerBufferSize));
}

TEST_F(SocketTest, SendBufferAndText) {
  LoopbackListener listener;
  EngineSocketPtr s = TcpConnectDefault("127.0.0.1", listener.port());
  ASSERT_NE(s, nullptr);
  UniqueFd peer = listener.Accept();
  // SocketSendText sends with a 10-second limit; all 8 bytes go out.
  EXPECT_EQ(SocketSendText(s.get(), "**STOP**", 8), 8);
  EXPECT_EQ(SocketSendBuffer(s.get(), SendBuffer{'a', 'b', 'c'}), 3);
  char buf[16] = {};
  size_t got = 0;
  // The 8 text bytes and the 3 buffer bytes arrive in order, possibly in several pieces.
  while (got < 11) {
    ssize_t n = recv(peer.get(), buf + got, sizeof(buf) - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(buf, got), "**STOP**abc");
}

TEST_F(SocketTest, ResolveHostAddress) {
  EXPECT_EQ(ResolveHostAddress("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(ResolveHostAddress("localhost"), 0x7F000001u);
  EXPECT_EQ(ResolveHostAddress("10.1"), 0x0A000001u);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(ResolveHostAddress(""), 0u);
  EXPECT_EQ(ResolveHostAddress(nullptr), 0u);
  EXPECT_EQ(Log(), "") << "an empty text gives 0 without a message";
  // An address of 0 counts as a failure and is logged, unlike the empty text above.
  EXPECT_EQ(ResolveHostAddress("0.0.0.0"), 0u);
  EXPECT_EQ(Log(), "gethostbyname: failed to resolve ip address from '0.0.0.0'\n");
}

TEST_F(SocketTest, ResolvePeerCutsAtTheColon) {
  // A UDP socket serves here only as the holder of the peer fields.
  EngineSocketPtr s = SocketOpen(platform::SocketKind::kUdp, 0, false);
  ASSERT_NE(s, nullptr);
  // The port after the colon is dropped, and the port argument is used in its place.
  ASSERT_TRUE(ResolvePeer("127.0.0.2:9999", 4321, s.get()));
  EXPECT_EQ(s->peer.address, 0x7F000002u);
  EXPECT_EQ(s->peer.port, 4321);
}

TEST_F(SocketTest, UdpOpenAimsAtTheServer) {
  testing::LoopbackUdp server;
  EngineSocketPtr s = UdpOpen("127.0.0.1", server.port(), 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(platform::SendTo(s->socket, "ping", 4, 0, s->peer), 4);
  std::string got;
  ASSERT_TRUE(server.Receive(&got));
  EXPECT_EQ(got, "ping");
  // A missing host still yields a socket, only without a peer.
  EXPECT_NE(UdpOpen(nullptr, 0, 0), nullptr) << "no host: an unaimed socket";
}

TEST_F(SocketTest, BindConflictIsLogged) {
  testing::LoopbackUdp taken;
  // Binding the wildcard address to a port held on loopback conflicts.
  EXPECT_EQ(SocketOpen(platform::SocketKind::kUdp, taken.port(), false), nullptr);
  // The message carries the platform's error number.
  EXPECT_TRUE(Logged("\nFailed to bind to local port/interface: Error 98\n"));
  EngineSocketPtr forced = SocketOpen(platform::SocketKind::kUdp, 0, true);
  ASSERT_NE(forced, nullptr);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  ASSERT_EQ(getsockname(forced->socket, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_NE(local.sin_port, 0) << "force-bind picks a port";
}

TEST_F(SocketTest, BufferSizes) {
  EngineSocketPtr s = SocketOpen(platform::SocketKind::kTcp, 0, false);
  ASSERT_NE(s, nullptr);
  // Zero or negative sizes change nothing and log nothing; the second argument 0 selects receive
  // and 1 selects send.
  EXPECT_TRUE(SetSocketBufferSize(s->socket, 0, 0));
  EXPECT_TRUE(SetSocketBufferSize(s->socket, 1, -5));
  EXPECT_EQ(Log(), "");
  ASSERT_TRUE(SetSocketBufferSize(s->socket, 0, 65536));
  int actual = GetSocketBufferSize(s->socket, 0);
  // The system may grant more than was asked, so the logged line reports both the request and the
  // size read back.
  EXPECT_GE(actual, 65536);
  EXPECT_EQ(Log(), "Set receive buffer size to 65536. (" + std::to_string(actual) + " set)\n");

  ASSERT_EQ(LogInit(1 << 16), 0);
  // An invalid descriptor makes the read fail; the call answers -1 and logs it.
  EXPECT_EQ(GetSocketBufferSize(-1, 1), -1);
  EXPECT_EQ(Log(), "Error 9 getting socket buffer size\n");
  ASSERT_EQ(LogInit(1 << 16), 0);
  EXPECT_FALSE(SetSocketBufferSize(-1, 1, 1000));
  // The order is: a read of the size fails first, then the request is logged with -1 as the size
  // found, then the set itself fails and a summary line follows.
  EXPECT_EQ(Log(),
            "Error 9 getting socket buffer size\n"
            "Set send buffer size to 1000. (-1 set)\n"
            "Error 9 setting socket buffer size\n"
            "Failed to set socket buffer size: Error 9\n");
}

TEST_F(SocketTest, WaitsAndBlockingMode) {
  // An invalid descriptor answers -1 before any poll.
  EXPECT_EQ(SocketWaitReadable(-1, 0, 0), -1);
  LoopbackListener listener;
  // With nothing pending, the listener is not readable within 10 ms, so the answer is 0.
  EXPECT_EQ(SocketWaitReadable(listener.fd(), 0, 10000), 0);
  UniqueFd client = testing::ConnectLoopback(listener.port());
  // A pending connection makes the listening socket readable.
  EXPECT_EQ(SocketWaitReadable(listener.fd(), 1, 0), 1);
  EXPECT_EQ(SocketWaitWritable(client.get(), 1, 0), 1);
  // The flag is set and cleared in turn, each time checked through fcntl; an invalid descriptor
  // answers false.
  EXPECT_TRUE(SocketSetNonBlockingRaw(client.get(), 1));
  EXPECT_NE(fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(SocketSetNonBlockingRaw(client.get(), 0));
  EXPECT_EQ(fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(SocketSetNonBlockingRaw(-1, 1));
}

TEST_F(SocketTest, ConnectStartDoesNotWait) {
  LoopbackListener listener;
  EngineSocketPtr s = SocketOpen(platform::SocketKind::kTcp, 0, false);
  ASSERT_NE(s, nullptr);
  int rc = TcpConnectStart("127.0.0.1", listener.port(), s.get());
  // Either answer is accepted. Completion is judged by writability and by SO_ERROR being 0.
  EXPECT_TRUE(rc == 0 || rc == -1);
  EXPECT_EQ(SocketWaitWritable(s->socket, 2, 0), 1);
  int pending = -1;
  socklen_t len = sizeof(pending);
  ASSERT_EQ(getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &pending, &len), 0);
  EXPECT_EQ(pending, 0);
  EXPECT_TRUE(listener.Accept().valid());
}

TEST_F(SocketTest, CloseReleasesTheDescriptor) {
  EngineSocketPtr s = SocketOpen(platform::SocketKind::kUdp, 0, false);
  ASSERT_NE(s, nullptr);
  int fd = s->socket;
  ASSERT_GE(fcntl(fd, F_GETFD), 0);
  SocketClose(std::move(s));
  // After SocketClose the old descriptor number is no longer open.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace zorvi::engine
