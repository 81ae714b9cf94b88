// The capacity service on loopback, driven by a plain UDP client that writes the agent's
// datagrams by hand.
#include "testserver/capacity/capacity_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvi::testserver {
namespace {

// A UDP socket bound to loopback with port 0, so the kernel gives each Client its own port and the
// service sees a separate sender per Client.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(port);
  }
  ~Client() { close(fd_); }
  void Send(const std::string& bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof(to_));
  }
  // Returns nothing after timeout_ms of silence or on a receive error; a datagram over 4096 bytes
  // would come back cut.
  std::optional<std::string> Receive(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

// Appends the low n bytes of v, high byte first: 0x0102 with n = 2 gives 0x01 0x02. Get reads them
// back the same way.
void Put(std::string* out, uint64_t v, size_t n) {
  for (size_t i = n; i > 0; --i) out->push_back(static_cast<char>(v >> (8 * (i - 1)) & 0xFF));
}
uint64_t Get(const std::string& s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string Head(uint16_t type, uint64_t session) {
  std::string out;
  Put(&out, type, 2);
  Put(&out, session, 8);
  return out;
}

// The 16-bit rate saturates at 0xFFFF, so 70000 is sent as 65535 there and whole in the 32-bit
// field; the final byte is written only for upstream, giving 44 or 45 bytes.
std::string Begin(uint16_t type, uint64_t session, const std::string& ticket, uint32_t size,
                  uint32_t pps, uint32_t total, bool final_stream = false) {
  std::string out = Head(type, session) + ticket;
  Put(&out, size, 4);
  Put(&out, pps > 0xFFFF ? 0xFFFF : pps, 2);
  Put(&out, total, 4);
  if (type == kCapBeginUpstream) Put(&out, final_stream ? 1 : 0, 1);
  Put(&out, pps, 4);
  return out;
}

class CapacityServiceTest : public ::testing::Test {
 protected:
  // These limits are what the InfoReply test reads back and what the refusal cases are measured
  // against.
  void Start(ServerSettings settings = {}) {
    settings.capacity.listen = 0;
    settings.capacity_max_bandwidth = 2000000;
    settings.capacity_max_pps = 5000;
    settings.capacity_max_transfer = 1000000;
    service_ = std::make_unique<CapacityService>(settings, [this](const RequestLogEntry& e) {
      // The logger is called from the service's threads while the test reads the log, hence the
      // lock.
      std::lock_guard lock(mutex_);
      log_.push_back(e.target + " " + std::to_string(e.status) + " " + e.note);
    });
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    client_ = std::make_unique<Client>(service_->port());
  }
  // The ticket is bytes 10 to 30 of the 50-byte reply; on failure 20 zero bytes still give later
  // begins their full length.
  std::string Ticket() {
    client_->Send(Head(kCapInfoRequest, 1));
    const auto reply = client_->Receive();
    EXPECT_TRUE(reply && reply->size() == 50);
    return reply ? reply->substr(10, 20) : std::string(20, '\0');
  }
  // Silence or any reply other than a 14-byte ServerError returns 0, which the table test reads as
  // an accepted begin.
  int32_t ErrorCode(const std::string& request) {
    client_->Send(request);
    const auto reply = client_->Receive();
    if (!reply || Get(*reply, 0, 2) != kCapServerError || reply->size() != 14) return 0;
    return static_cast<int32_t>(Get(*reply, 10, 4));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  std::mutex mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<CapacityService> service_;
  std::unique_ptr<Client> client_;
};

TEST_F(CapacityServiceTest, InfoReplyCarriesTheLimits) {
  Start();
  client_->Send(Head(kCapInfoRequest, 0x0102030405060708ull));
  const auto reply = client_->Receive();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 50u);
  EXPECT_EQ(Get(*reply, 0, 2), kCapInfoReply);
  EXPECT_EQ(Get(*reply, 2, 8), 0x0102030405060708ull);
  // The limits sit at offsets 30, 38 and 46, after the head and the ticket.
  EXPECT_EQ(Get(*reply, 30, 8), 1000000u);
  EXPECT_EQ(Get(*reply, 38, 8), 2000000u);
  EXPECT_EQ(Get(*reply, 46, 4), 5000u);
  client_->Send(Head(kCapInfoRequest, 2));
  const auto again = client_->Receive();
  ASSERT_TRUE(again);
  EXPECT_NE(again->substr(10, 20), reply->substr(10, 20)) << "every request gets its own ticket";
}

TEST_F(CapacityServiceTest, DownstreamIsPacedAndCounted) {
  Start();
  const std::string ticket = Ticket();
  const auto start = std::chrono::steady_clock::now();
  // 100-byte packets at 500 per second: 50000 bytes per second and 5000 bytes in all, within the
  // limits set in Start.
  const std::string begin = Begin(kCapBeginDownstream, 9, ticket, 100, 500, 50);
  client_->Send(begin);
  client_->Send(begin);  // sent again while the stream runs: no second stream
  std::vector<uint32_t> sequences;
  // The loop ends after 500 ms without a datagram.
  while (auto d = client_->Receive(500)) {
    ASSERT_EQ(d->size(), 100u);
    ASSERT_EQ(Get(*d, 0, 2), kCapDownstreamData);
    ASSERT_EQ(Get(*d, 2, 8), 9u);
    sequences.push_back(static_cast<uint32_t>(Get(*d, 10, 4)));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  ASSERT_EQ(sequences.size(), 50u);
  // Exactly 50 packets in order show the repeated begin started no second stream.
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(sequences[i], i);
  // 50 packets at 500 per second take 98 ms; the wait for silence adds 500.
  EXPECT_GE(ms, 98 + 500);
}

TEST_F(CapacityServiceTest, BeginsBeyondTheLimitsAreRefused) {
  Start();
  const std::string t = Ticket();
  EXPECT_EQ(ErrorCode(Begin(kCapBeginDownstream, 3, std::string(20, 'x'), 100, 100, 10)),
            kCapErrUnknownTicket);
  // 5001 is one over the 5000 packets per second of the settings.
  EXPECT_EQ(ErrorCode(Begin(kCapBeginDownstream, 3, t, 100, 5001, 10)), kCapErrPacketRate);
  // 1000 × 2001 = 2001000 bytes per second, over the 2000000 limit, while the rate itself passes.
  EXPECT_EQ(ErrorCode(Begin(kCapBeginDownstream, 3, t, 1000, 2001, 10)), kCapErrBandwidth);
  // 1000 × 1001 = 1001000 bytes, over the 1000000 per stream; the bandwidth of 1000 × 1000 sits
  // exactly at its limit and passes.
  EXPECT_EQ(ErrorCode(Begin(kCapBeginUpstream, 3, t, 1000, 1000, 1001)), kCapErrTransfer);
  // 31 packets at one per second last 31000 ms, which the default settings are expected to refuse
  // as too long.
  EXPECT_EQ(ErrorCode(Begin(kCapBeginDownstream, 3, t, 100, 1, 31)), kCapErrStreamLength);
  // 1991 is one over the largest packet and 13 one under the head; size is checked before the
  // rates.
  EXPECT_EQ(ErrorCode(Begin(kCapBeginDownstream, 3, t, 1991, 10, 10)), kCapErrPacketSize);
  EXPECT_EQ(ErrorCode(Begin(kCapBeginUpstream, 3, t, 13, 10, 10)), kCapErrPacketSize);
  const std::vector<std::string> log = Log();
  // Every refusal writes one log line; log[1] is the second case, the packet rate.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[1], "downstream 400 over the packet-rate limit");
}

TEST_F(CapacityServiceTest, TooManyStreams) {
  ServerSettings s;
  s.capacity.max_streams = 1;
  Start(s);
  const std::string t = Ticket();
  // The running stream's data goes to a socket of its own, so that the next answer read is the
  // refusal.
  Client streaming(service_->port());
  // 100 packets at 100 per second take about a second, so this stream is still open when the next
  // begin arrives.
  streaming.Send(Begin(kCapBeginDownstream, 4, t, 100, 100, 100));
  ASSERT_TRUE(streaming.Receive()) << "the first stream runs";
  // An upstream begin counts the running downstream stream against max_streams of 1.
  EXPECT_EQ(ErrorCode(Begin(kCapBeginUpstream, 5, t, 100, 100, 100)), kCapErrBusy);
}

// One address holds no more than its share of the streams, whatever room the service has.
TEST_F(CapacityServiceTest, TooManyStreamsFromOneAddress) {
  ServerSettings s;
  s.capacity.max_streams_per_source = 1;
  Start(s);
  const std::string t = Ticket();
  Client streaming(service_->port());
  streaming.Send(Begin(kCapBeginDownstream, 4, t, 100, 100, 100));
  ASSERT_TRUE(streaming.Receive()) << "the first stream runs";
  EXPECT_EQ(ErrorCode(Begin(kCapBeginUpstream, 5, t, 100, 100, 100)), kCapErrBusy);
}

// A ticket per InfoRequest, in a table of bounded size: the oldest ticket goes to make room
// (before, every request added one for 10 minutes and walked them all), and one address holds
// no more than its share, beyond which a request gets no answer.
TEST_F(CapacityServiceTest, TheTicketTableIsBounded) {
  ServerSettings s;
  s.capacity.max_tickets = 3;
  s.capacity.max_tickets_per_source = 4;
  Start(s);
  std::vector<std::string> tickets;
  // Four tickets into a table of three: the first one issued is dropped.
  for (int i = 0; i < 4; ++i) tickets.push_back(Ticket());
  EXPECT_EQ(service_->tickets_held(), 3u);
  const struct {
    size_t ticket;
    int32_t code;
  } cases[] = {{0, kCapErrUnknownTicket}, {1, 0}, {2, 0}, {3, 0}};
  uint64_t session = 10;
  for (const auto& c : cases) {
    // A new session each time, so no begin counts as a repeat of an earlier stream.
    EXPECT_EQ(ErrorCode(Begin(kCapBeginUpstream, session++, tickets[c.ticket], 100, 100, 10)),
              c.code)
        << "ticket " << c.ticket;
  }

  ServerSettings few;
  few.capacity.max_tickets_per_source = 2;
  // A second Start replaces the service and the client with fresh ones.
  Start(few);
  Ticket();
  Ticket();
  client_->Send(Head(kCapInfoRequest, 3));
  // The address already holds two tickets, so the third request is left unanswered.
  EXPECT_FALSE(client_->Receive(300)) << "the address holds its most tickets";
  EXPECT_EQ(service_->tickets_refused(), 1u);
  EXPECT_EQ(service_->tickets_held(), 2u);
}

TEST_F(CapacityServiceTest, UpstreamCountsAndPagesTheResults) {
  Start();
  const std::string t = Ticket();
  // 60-byte packets, 1000 per second, 10 packets, marked final.
  const std::string begin = Begin(kCapBeginUpstream, 6, t, 60, 1000, 10, true);
  client_->Send(begin);
  auto ack = client_->Receive();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->size(), 18u);
  ASSERT_EQ(Get(*ack, 0, 2), kCapBeginUpstreamAck);
  const uint64_t token = Get(*ack, 10, 8);
  client_->Send(begin);  // a lost acknowledgement: the same token again
  ack = client_->Receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Get(*ack, 10, 8), token);
  // Each packet carries head, ticket, token, four bytes and its sequence, padded to 60; packet 5
  // is left out.
  for (uint32_t seq = 0; seq < 10; ++seq) {
    if (seq == 5) continue;
    std::string data = Head(kCapUpstreamData, 6) + t;
    Put(&data, token, 8);
    data += "PKIX";
    Put(&data, seq, 4);
    data.resize(60, '\0');
    client_->Send(data);
  }
  std::string stray = Head(kCapUpstreamData, 6) + t;
  // A whole token that differs makes the service ignore this datagram, which the ignored counter
  // checks below.
  Put(&stray, token + 1, 8);  // another token: not this stream's
  stray.resize(60, '\0');
  client_->Send(stray);
  std::string request = Head(kCapRequestUpstreamResult, 6) + t;
  Put(&request, token, 8);
  Put(&request, 0, 1);
  // Datagrams of one sender arrive in order on loopback: the page counts all nine.
  client_->Send(request);
  const auto page = client_->Receive();
  ASSERT_TRUE(page);
  // Ten entries of 8 bytes, one for each packet of the stream, the missing one included.
  ASSERT_EQ(page->size(), 38u + 10 * 8);
  EXPECT_EQ(Get(*page, 0, 2), kCapUpstreamResultPage);
  // Nine packets of 60 bytes, 540.
  EXPECT_EQ(Get(*page, 18, 8), 9u * 60);
  // 1 lost in 10 is 10 per cent, 1000 hundredths.
  EXPECT_EQ(Get(*page, 26, 2), 1000u) << "one packet in ten lost";
  // Byte 29 is the page count, bytes 30 to 34 the number of entries.
  EXPECT_EQ(Get(*page, 29, 1), 1u);
  EXPECT_EQ(Get(*page, 30, 4), 10u);
  // An entry's byte count is at its offset + 4.
  EXPECT_EQ(Get(*page, 38 + 5 * 8 + 4, 4), 0u) << "packet 5 never came";
  EXPECT_EQ(Get(*page, 38 + 6 * 8 + 4, 4), 60u);
  EXPECT_GE(service_->ignored(), 1u);

  std::string wrong = Head(kCapRequestUpstreamResult, 6) + t;
  Put(&wrong, token + 1, 8);
  Put(&wrong, 0, 1);
  // A result request with another token finds no stream and gets the unknown-stream error.
  EXPECT_EQ(ErrorCode(wrong), kCapErrUnknownStream);
}

TEST_F(CapacityServiceTest, GarbageIsIgnored) {
  Start();
  const uint64_t before = service_->ignored();
  // Each of these fails at a different point: no type, too short for its type, or a type the agent
  // never sends.
  client_->Send("");
  client_->Send("\x02");
  client_->Send(std::string("\x02\x04\x01", 3));
  client_->Send(std::string("\x02\x01", 2) + std::string(30, 'z'));
  client_->Send(std::string("\x02\x05", 2) + std::string(48, 'q'));  // a type the server sends
  client_->Send(std::string(1500, '\xff'));
  // A good request afterwards shows the service still answers; its session 7 comes back in the
  // reply.
  client_->Send(Head(kCapInfoRequest, 7));
  const auto reply = client_->Receive();
  ASSERT_TRUE(reply) << "the service still answers";
  EXPECT_EQ(Get(*reply, 2, 8), 7u);
  EXPECT_GE(service_->ignored(), before + 5);
}

}  // namespace
}  // namespace zorvi::testserver
