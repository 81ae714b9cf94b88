// The socket interface over loopback, written on the interface alone so that it runs wherever
// the interface is built.
#include "platform/socket_api.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/wake_event.h"

namespace zorvi::platform {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A TCP listener on an ephemeral loopback port.
struct Listener {
  UniqueSocket socket{OpenSocket(SocketKind::kTcp)};
  Ipv4Endpoint local{};
  // Port 0 lets the system pick a free port, which LocalEndpoint then reads into local; the
  // backlog of 4 lets a connect complete before AcceptSocket is called.
  Listener() {
    EXPECT_TRUE(socket.valid());
    EXPECT_EQ(BindSocket(socket.get(), {kLoopback, 0}), 0);
    EXPECT_EQ(ListenSocket(socket.get(), 4), 0);
    EXPECT_TRUE(LocalEndpoint(socket.get(), &local));
  }
};

// Waits for one event on one socket, at most 5 s.
short WaitFor(SocketHandle socket, short events) {
  PollEntry entry{socket, events, 0};
  // Returns revents only when exactly the one entry is ready; a time-out or a poll error gives 0,
  // so callers that mask the result fail instead of hanging.
  return PollSockets(&entry, 1, 5000) == 1 ? entry.revents : 0;
}

// Copying the converted value into bytes exposes its memory layout: 0x7F000001 must lie as 7F 00
// 00 01 and 0x1234 as 12 34 on any host, and each conversion undone by its inverse gives the value
// back.
TEST(SocketApiTest, ByteOrderIsBigEndianOnTheWire) {
  const uint32_t wire = HostToNetwork32(0x7F000001);
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &wire, 4);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0x7F, 0, 0, 1}));
  const uint16_t port = HostToNetwork16(0x1234);
  std::array<uint8_t, 2> port_bytes{};
  std::memcpy(port_bytes.data(), &port, 2);
  EXPECT_EQ(port_bytes, (std::array<uint8_t, 2>{0x12, 0x34}));
  EXPECT_EQ(NetworkToHost32(HostToNetwork32(0xA1B2C3D4)), 0xA1B2C3D4u);
  EXPECT_EQ(NetworkToHost16(HostToNetwork16(0xA1B2)), 0xA1B2);
}

TEST(SocketApiTest, ParsesAddressTextsAsInetPtonDoes) {
  struct Case {
    int family;
    const char* text;
    int result;
  };
  // Expected answers follow inet_pton: 1 for a valid text, 0 for a malformed one (shorthand
  // "127.1", an octet above 255, a trailing space, a second "::"), -1 for a family that is neither
  // constant when both are positive.
  const Case cases[] = {
      {kAddressFamilyIpv4, "127.0.0.1", 1},
      {kAddressFamilyIpv4, "127.1", 0},
      {kAddressFamilyIpv4, "256.0.0.1", 0},
      {kAddressFamilyIpv4, "1.2.3.4 ", 0},
      {kAddressFamilyIpv6, "::1", 1},
      {kAddressFamilyIpv6, "fe80::1::2", 0},
      {kAddressFamilyIpv4 + kAddressFamilyIpv6 + 1, "127.0.0.1", -1},
  };
  for (const Case& c : cases) {
    // Sixteen bytes hold an IPv6 result, so one buffer serves every case.
    std::array<uint8_t, 16> out{};
    EXPECT_EQ(ParseIpText(c.family, c.text, out.data()), c.result) << c.text;
  }
  std::array<uint8_t, 4> v4{};
  ASSERT_EQ(ParseIpText(kAddressFamilyIpv4, "10.1.2.250", v4.data()), 1);
  // The parsed bytes come out in the order written, which is network order.
  EXPECT_EQ(v4, (std::array<uint8_t, 4>{10, 1, 2, 250}));
}

TEST(SocketApiTest, TcpConnectAcceptAndBytesBothWays) {
  Listener listener;
  ASSERT_NE(listener.local.port, 0);
  EXPECT_EQ(listener.local.address, kLoopback);

  UniqueSocket client(OpenSocket(SocketKind::kTcp));
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(SetNoDelay(client.get(), true));
  // Blocking connect returns 0 on loopback once the listener's backlog takes the connection,
  // before any accept.
  ASSERT_EQ(ConnectSocket(client.get(), listener.local), 0);
  UniqueSocket server(AcceptSocket(listener.socket.get()));
  ASSERT_TRUE(server.valid());

  Ipv4Endpoint peer{};
  ASSERT_TRUE(PeerEndpoint(client.get(), &peer));
  // Both views of one connection must agree: the client's peer is the listener's endpoint, and the
  // server's peer is the client's own local endpoint.
  EXPECT_EQ(peer, listener.local);
  EXPECT_TRUE(HasPeer(server.get()));
  Ipv4Endpoint client_end{};
  ASSERT_TRUE(LocalEndpoint(client.get(), &client_end));
  ASSERT_TRUE(PeerEndpoint(server.get(), &peer));
  EXPECT_EQ(peer, client_end);

  ASSERT_EQ(SendBytes(client.get(), "ping", 4, 0), 4);
  // Waits for readability first, since a non-waiting receive right after the send could find
  // nothing yet.
  ASSERT_NE(WaitFor(server.get(), kPollIn) & kPollIn, 0);
  char buffer[8] = {};
  ASSERT_EQ(ReceiveBytes(server.get(), buffer, sizeof(buffer), kNoWait), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");

  // Nothing more there: a receive that may not wait says so instead of blocking.
  EXPECT_EQ(ReceiveBytes(server.get(), buffer, sizeof(buffer), kNoWait), -1);
  // Read at once after the failing call, before another socket call can replace the error.
  EXPECT_EQ(LastSocketError(), SocketError::kWouldBlock);

  // The peer's shutdown is a readable end (0 bytes), not an error.
  ASSERT_TRUE(ShutdownSocket(client.get()));
  ASSERT_NE(WaitFor(server.get(), kPollIn), 0);
  // Flags 0 would allow waiting, but the poll already saw the end, so this returns 0 without
  // blocking.
  EXPECT_EQ(ReceiveBytes(server.get(), buffer, sizeof(buffer), 0), 0);
}

TEST(SocketApiTest, ABackgroundConnectReportsItsOutcome) {
  Listener listener;
  UniqueSocket client(OpenSocket(SocketKind::kTcp));
  ASSERT_TRUE(SetSocketNonBlocking(client.get(), true));
  // A non-blocking connect on loopback may finish at once or report kInProgress or kWouldBlock;
  // only then is writability awaited, after which ConnectError's pending code of 0 means success.
  if (ConnectSocket(client.get(), listener.local) != 0) {
    const SocketError error = LastSocketError();
    EXPECT_TRUE(error == SocketError::kInProgress || error == SocketError::kWouldBlock);
    ASSERT_NE(WaitFor(client.get(), kPollOut) & kPollOut, 0);
  }
  int pending = -1;
  ASSERT_TRUE(ConnectError(client.get(), &pending));
  EXPECT_EQ(pending, 0);

  // A port nobody listens on: refused, whether at once or in the background.
  const Ipv4Endpoint closed = listener.local;
  listener.socket.Reset();
  UniqueSocket refused(OpenSocket(SocketKind::kTcp));
  ASSERT_TRUE(SetSocketNonBlocking(refused.get(), true));
  SocketError outcome = SocketError::kNone;
  if (ConnectSocket(refused.get(), closed) != 0) outcome = LastSocketError();
  if (outcome == SocketError::kInProgress || outcome == SocketError::kWouldBlock) {
    ASSERT_NE(WaitFor(refused.get(), kPollOut), 0);
    int error = 0;
    ASSERT_TRUE(ConnectError(refused.get(), &error));
    // ConnectError yields a raw system code; ToSocketError turns it into the same enum as an
    // immediate failure, so both paths meet in one check.
    outcome = ToSocketError(error);
  }
  EXPECT_EQ(outcome, SocketError::kConnectionRefused);
}

TEST(SocketApiTest, DatagramsCarryTheirSenderAndWholeLength) {
  UniqueSocket receiver(OpenSocket(SocketKind::kUdp));
  UniqueSocket sender(OpenSocket(SocketKind::kUdp));
  ASSERT_TRUE(receiver.valid() && sender.valid());
  ASSERT_EQ(BindSocket(receiver.get(), {kLoopback, 0}), 0);
  ASSERT_EQ(BindSocket(sender.get(), {kLoopback, 0}), 0);
  Ipv4Endpoint to{};
  Ipv4Endpoint from_expected{};
  ASSERT_TRUE(LocalEndpoint(receiver.get(), &to));
  ASSERT_TRUE(LocalEndpoint(sender.get(), &from_expected));
  EXPECT_TRUE(SetSocketBufferSize(receiver.get(), SocketBuffer::kReceive, 64 * 1024));
  int size = 0;
  EXPECT_TRUE(GetSocketBufferSize(receiver.get(), SocketBuffer::kReceive, &size));
  // Checked with >= because a system may grant more than asked (Linux doubles the figure).
  EXPECT_GE(size, 64 * 1024);

  const char payload[100] = "datagram";
  // The whole 100-byte array goes out: "datagram" then zero bytes.
  ASSERT_EQ(SendTo(sender.get(), payload, sizeof(payload), 0, to), 100);
  ASSERT_NE(WaitFor(receiver.get(), kPollIn), 0);
  char small[10] = {};
  Ipv4Endpoint from{};
  // A buffer too small for the datagram: the whole length is still told.
  EXPECT_GT(ReceiveFrom(receiver.get(), small, sizeof(small), kWholeLength, &from),
            static_cast<IoResult>(sizeof(small)));
  EXPECT_EQ(from, from_expected);
  EXPECT_EQ(std::memcmp(small, "datagram", 8), 0);

  // A stamped receive keeps what fits and gives the datagram's age where the system stamps.
  const bool stamped = EnableArrivalStamps(receiver.get());
  ASSERT_EQ(SendTo(sender.get(), payload, sizeof(payload), 0, to), 100);
  ASSERT_NE(WaitFor(receiver.get(), kPollIn), 0);
  int64_t age_us = -2;
  // Without kWholeLength the answer is what was copied, 10, not the datagram's length; age_us
  // starts at -2 and is checked only where stamps were enabled, within 0 to 10 s.
  EXPECT_EQ(ReceiveStamped(receiver.get(), small, sizeof(small), &age_us), 10);
  if (stamped) {
    EXPECT_GE(age_us, 0);
    EXPECT_LT(age_us, 10'000'000);
  }
  // The single datagram was already taken, so a second stamped receive finds nothing and gives -1.
  EXPECT_EQ(ReceiveStamped(receiver.get(), small, sizeof(small), &age_us), -1);
}

TEST(SocketApiTest, OptionsEitherTakeOrSayTheyAreMissing) {
  UniqueSocket tcp(OpenSocket(SocketKind::kTcp));
  ASSERT_TRUE(tcp.valid());
  EXPECT_TRUE(SetReuseAddress(tcp.get(), true));
  EXPECT_TRUE(SetTimeToLive(tcp.get(), 17));
  EXPECT_TRUE(SetTypeOfService(tcp.get(), 0x10));
  EXPECT_TRUE(SetSocketWaitLimit(tcp.get(), SocketBuffer::kSend, 20000));
  EXPECT_TRUE(SetSocketWaitLimit(tcp.get(), SocketBuffer::kReceive, 0));
  // Either the option takes or the failure must be kNotSupported; any other reason fails the test.
  if (!SetNotSentLowWater(tcp.get(), 16384)) {
    EXPECT_EQ(LastSocketError(), SocketError::kNotSupported);
  }
  UniqueSocket udp(OpenSocket(SocketKind::kUdp));
  EXPECT_TRUE(SetBroadcast(udp.get(), true));
  // An option on something that is no socket fails and says why.
  EXPECT_FALSE(SetNoDelay(kInvalidSocket, true));
  EXPECT_EQ(LastSocketError(), SocketError::kNotASocket);
}

TEST(SocketApiTest, AWakeEventWakesAPollUntilCleared) {
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  PollEntry entry{wake.handle(), kPollIn, 0};
  // A zero time-out polls without waiting: an unsignalled event is not readable.
  EXPECT_EQ(PollSockets(&entry, 1, 0), 0);
  wake.Signal();
  wake.Signal();
  // Two signals before a wait still count as one readable entry.
  EXPECT_EQ(PollSockets(&entry, 1, 5000), 1);
  wake.Clear();
  // After Clear the handle is quiet again, so the next poll times out at once.
  EXPECT_EQ(PollSockets(&entry, 1, 0), 0);
}

TEST(SocketApiTest, ErrorCodesOfTheSystemMapToTheirMeaning) {
  UniqueSocket udp(OpenSocket(SocketKind::kUdp));
  char buffer[4];
  // An unbound UDP socket has nothing to receive, so a non-waiting receive fails with would-block.
  ASSERT_EQ(ReceiveBytes(udp.get(), buffer, sizeof(buffer), kNoWait), -1);
  const int code = LastSocketErrorCode();
  EXPECT_EQ(ToSocketError(code), SocketError::kWouldBlock);
  // LastSocketError is derived from the stored code: setting 0 reads as kNone, and putting the
  // saved code back restores kWouldBlock.
  SetLastSocketErrorCode(0);
  EXPECT_EQ(LastSocketError(), SocketError::kNone);
  SetLastSocketErrorCode(code);
  EXPECT_EQ(LastSocketError(), SocketError::kWouldBlock);
}

}  // namespace
}  // namespace zorvi::platform
