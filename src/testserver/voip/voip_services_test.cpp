// The VoIP and SIP ports of an in-process plimsek-server, driven by raw loopback datagrams.
#include "testserver/voip/voip_services.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "testing/loopback.h"
#include "testing/testserver/test_client.h"
#include "testserver/voip/sip_request.h"
#include "testserver/voip/voip_datagram.h"

namespace zorvi::testserver {
namespace {

using zorvi::testing::LoopbackUdp;
using zorvi::testserver::testing::RunningServer;

// An arbitrary session id shared by the tests; tests that need several sessions use kSession + i.
constexpr uint64_t kSession = 0x1122334455667788ull;

// Sends bytes as one datagram from udp to the given loopback port; the assertion fails the test
// unless the whole datagram was sent.
void SendTo(const LoopbackUdp& udp, uint16_t port, const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      sendto(udp.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
      static_cast<ssize_t>(bytes.size()));
}

// Listen ports of 0 let the system choose each service's port; the bound ports then appear in
// settings().ports, as the first test checks.
ServerSettings VoipSettingsWith(const VoipImpairment& up, const VoipImpairment& down) {
  ServerSettings s;
  s.voip.upload_listen = 0;
  s.voip.download_listen = 0;
  s.voip.sip_listen = 0;
  s.voip.upstream = up;
  s.voip.downstream = down;
  return s;
}

// Reads the page's type, session and index, then every remaining 32-bit time until the reader runs
// out; a wrong header is a test failure and yields no times.
std::vector<int32_t> PageTimes(const std::string& page, uint32_t* index) {
  voip::Reader in(page);
  uint16_t type = 0;
  uint64_t session = 0;
  std::vector<int32_t> times;
  if (!in.U16(&type) || type != voip::kReportPage || !in.U64(&session) || !in.U32(index)) {
    ADD_FAILURE() << "not a report page";
    return times;
  }
  int32_t t = 0;
  while (in.I32(&t)) times.push_back(t);
  return times;
}

// The ports bound from 0 must be nonzero and appear in the configuration body as voip.port,
// voip.uploadport and voip.sipport lines.
TEST(VoipServicesTest, ConfigurationAdvertisesTheBoundPorts) {
  RunningServer server(VoipSettingsWith({}, {}));
  const ServicePorts& p = server.server().settings().ports;
  ASSERT_NE(p.voip, 0);
  ASSERT_NE(p.voip_upload, 0);
  ASSERT_NE(p.sip, 0);
  const testing::RawResponse r = testing::Exchange(
      server.port(), testing::EngineGet("127.0.0.1", "plimsek/PlimsekServer/pkz"));
  EXPECT_NE(r.body.find("voip.port=" + std::to_string(p.voip) + "\n"), std::string::npos);
  EXPECT_NE(r.body.find("voip.uploadport=" + std::to_string(p.voip_upload) + "\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("voip.sipport=" + std::to_string(p.sip) + "\n"), std::string::npos);
}

TEST(VoipServicesTest, UploadReportsArrivalsPageByPage) {
  VoipImpairment up;
  up.drop_every = 7;  // packet 6 …
  RunningServer server(VoipSettingsWith(up, {}));
  const uint16_t port = server.server().settings().ports.voip_upload;
  LoopbackUdp udp;
  voip::Writer start;
  start.U16(voip::kSendSessionStart);
  start.U64(kSession);
  // The start announces 300 packets over 10 seconds, each of 160 bytes, which the data datagrams
  // below match: 2 + 8 + 8 header bytes plus 142 filler bytes.
  start.U64(300);
  start.I32(10);
  start.I32(160);
  SendTo(udp, port, start.bytes());
  std::string answer;
  ASSERT_TRUE(udp.Receive(&answer));
  EXPECT_EQ(answer, voip::Header(voip::kSendSessionAck, kSession));
  for (uint64_t i = 0; i < 300; ++i) {
    if (i == 3) continue;  // … and packet 3 never leave
    voip::Writer data;
    data.U16(voip::kVoiceData);
    data.U64(kSession);
    data.U64(i);
    SendTo(udp, port, data.bytes() + std::string(142, 'x'));
  }
  // Datagrams the port does not take: too short, of no session, of an unknown type.
  SendTo(udp, port, "\x00\x03\x11");
  // Well formed, but for session kSession + 1, which was never started, so it lands in
  // ignored_session.
  SendTo(udp, port, voip::Header(voip::kVoiceData, kSession + 1) + std::string(8, '\0'));
  // A type the port does not know counts only as ignored_unknown, even though its session exists.
  SendTo(udp, port, voip::Header(0x7777, kSession));

  std::vector<int32_t> all;
  // Pages are requested from 0 until one comes back empty, which also ends the session on the
  // server; each non-empty page ends with kPageEnd, stripped before its times are gathered.
  for (uint32_t page = 0;; ++page) {
    voip::Writer request;
    request.U16(voip::kReportRequest);
    request.U64(kSession);
    request.U32(page);
    SendTo(udp, port, request.bytes());
    ASSERT_TRUE(udp.Receive(&answer)) << page;
    uint32_t index = 99;
    std::vector<int32_t> times = PageTimes(answer, &index);
    EXPECT_EQ(index, page);
    if (times.empty()) break;
    ASSERT_EQ(times.back(), voip::kPageEnd) << page;
    times.pop_back();
    EXPECT_LE(times.size(), voip::kTimesPerPage);
    all.insert(all.end(), times.begin(), times.end());
  }
  // Every announced packet has an entry, arrived or lost, so the pages together hold exactly 300.
  ASSERT_EQ(all.size(), 300u);
  for (size_t i = 0; i < all.size(); ++i) {
    // drop_every = 7 loses each packet whose 1-based number is a multiple of 7: i = 6 gives 7 % 7
    // == 0, i = 13 gives 14; packet 3 was never sent at all.
    const bool lost = i == 3 || (i + 1) % 7 == 0;
    EXPECT_EQ(all[i] == voip::kTimeLost, lost) << i;
    if (!lost) {
      EXPECT_GE(all[i], 0) << i;
    }
  }
  // Each of the three rejected datagrams above lands in its own counter, once.
  const VoipCounters c = server.server().voip_services().upload()->counters();
  EXPECT_EQ(c.sessions, 1u);
  EXPECT_EQ(c.ignored_short, 1u);
  EXPECT_EQ(c.ignored_session, 1u);
  EXPECT_EQ(c.ignored_unknown, 1u);
}

TEST(VoipServicesTest, DownloadStreamsPacedPacketsWithTheirImpairments) {
  VoipImpairment down;
  down.drop_every = 5;     // 4, 9, 14, 19
  down.swap_pairs = {10};  // 11 before 10
  RunningServer server(VoipSettingsWith({}, down));
  const uint16_t port = server.server().settings().ports.voip;
  LoopbackUdp udp;
  voip::Writer start;
  start.U16(voip::kReceiveSessionStart);
  start.U64(kSession);
  start.I32(60);  // bytes
  start.I32(1);   // seconds
  start.I32(20);  // packets per second
  start.U16(0);
  SendTo(udp, port, start.bytes());
  std::string datagram;
  // No HTTP exchange came from this address: the port asks for its cookie first.
  ASSERT_TRUE(udp.Receive(&datagram));
  // A cookie answer is 2 bytes of type, 8 of session and 8 of cookie, 18 in all, smaller than the
  // 24-byte start; substr(10) below keeps just the cookie and appends it to the start.
  ASSERT_EQ(datagram.size(), 18u);
  SendTo(udp, port, start.bytes() + datagram.substr(10));
  ASSERT_TRUE(udp.Receive(&datagram));
  EXPECT_EQ(datagram, voip::Header(voip::kReceiveSessionAck, kSession));
  std::vector<uint32_t> order;
  std::vector<uint32_t> stamps;
  // The stream ends after a second of silence; each packet is the 60 bytes asked for and begins
  // with type, session, the 64-bit send stamp and the 32-bit index.
  while (udp.Receive(&datagram, 1000)) {
    EXPECT_EQ(datagram.size(), 60u);
    voip::Reader in(datagram);
    uint16_t type = 0;
    uint64_t session = 0, stamp = 0;
    uint32_t index = 0;
    ASSERT_TRUE(in.U16(&type) && in.U64(&session) && in.U64(&stamp) && in.U32(&index));
    EXPECT_EQ(type, voip::kVoiceData);
    EXPECT_EQ(session, kSession);
    order.push_back(index);
    stamps.push_back(static_cast<uint32_t>(stamp));
  }
  // Every packet but the dropped ones, in order, except that 11 comes before 10. (A thread held
  // back for a long while sends what it missed at once: later packets may then pass 10 too.)
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  // 20 packets a second for 1 second gives indices 0 to 19; drop_every = 5 removes 4, 9, 14 and
  // 19, leaving these 16.
  EXPECT_EQ(sorted,
            (std::vector<uint32_t>{0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18}));
  // Position of index i in arrival order; an index that never arrived maps to order.size().
  const auto at = [&](uint32_t i) {
    return std::find(order.begin(), order.end(), i) - order.begin();
  };
  EXPECT_LT(at(11), at(10));
  std::vector<uint32_t> others;
  for (uint32_t i : order) {
    if (i != 10) others.push_back(i);
  }
  // With 10 taken out, every other index arrived in ascending order.
  EXPECT_TRUE(std::is_sorted(others.begin(), others.end()));
  ASSERT_EQ(stamps.size(), order.size());
  uint32_t previous = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    // Slot i is 0.5 ms + 50 i ms after the acknowledgement; a busy machine may send late, never
    // early; the stamps of what left in order never go back (10 keeps its slot's stamp).
    EXPECT_GE(stamps[k], order[k] * 50) << order[k];
    // Stamps are whole ms from the acknowledgement; the last slot, 19, starts at 950.5 ms, so 5000
    // leaves wide room for a slow machine.
    EXPECT_LT(stamps[k], 5000u) << order[k];
    if (order[k] == 10) continue;
    EXPECT_GE(stamps[k], previous) << order[k];
    previous = stamps[k];
  }
}

// A download start of 2 + 8 + 4 + 4 + 4 + 2 = 24 bytes: type, session, packet size, seconds,
// packets per second and a zero dscp; a cookie, when sent, is appended after it.
std::string ReceiveStart(uint64_t session, int32_t bytes, int32_t seconds, int32_t pps) {
  voip::Writer w;
  w.U16(voip::kReceiveSessionStart);
  w.U64(session);
  w.I32(bytes);
  w.I32(seconds);
  w.I32(pps);
  w.U16(0);
  return std::move(w.bytes());
}

// Eight bytes of v in the Writer's own encoding, the form a cookie takes when appended to a start.
std::string U64Bytes(uint64_t v) {
  voip::Writer w;
  w.U64(v);
  return std::move(w.bytes());
}

// The cookie of a ReceiveSessionCookie for session; 0 (never valid) for any other datagram.
uint64_t CookieOf(const std::string& datagram, uint64_t session) {
  // Any size other than 18, a wrong type or another session gives 0, which the callers read as no
  // cookie.
  voip::Reader in(datagram);
  uint16_t type = 0;
  uint64_t id = 0, cookie = 0;
  if (datagram.size() != 18 || !in.U16(&type) || type != voip::kReceiveSessionCookie ||
      !in.U64(&id) || id != session || !in.U64(&cookie)) {
    return 0;
  }
  return cookie;
}

// A forged source address gets at most one datagram no larger than its start: a stream goes
// only to a source that sent back the cookie its address, port and session were given (once,
// one 24-byte datagram made the port send up to 300000 to any address).
TEST(VoipServicesTest, DownloadStreamsOnlyToASourceThatAnsweredItsCookie) {
  RunningServer server(VoipSettingsWith({}, {}));  // no HTTP exchange with it
  const uint16_t port = server.server().settings().ports.voip;
  LoopbackUdp a, other;
  const std::string start = ReceiveStart(kSession, 60, 1, 20);
  std::string datagram;
  SendTo(a, port, start);
  ASSERT_TRUE(a.Receive(&datagram));
  const uint64_t cookie = CookieOf(datagram, kSession);
  ASSERT_NE(cookie, 0u) << "a cookie alone, 18 bytes";
  // The cookie is the whole answer: nothing follows it within 200 ms, so no stream began.
  EXPECT_FALSE(a.Receive(&datagram, 200)) << "and nothing after it";

  enum Answer { kCookie, kNothing, kStream };
  const struct {
    const char* name;
    LoopbackUdp* from;
    uint64_t session;
    std::string bytes;
    Answer answer;
  } cases[] = {
      {"cookie from another port", &other, kSession, start + U64Bytes(cookie), kCookie},
      {"cookie of another session", &a, kSession + 1,
       ReceiveStart(kSession + 1, 60, 1, 20) + U64Bytes(cookie), kCookie},
      {"wrong cookie", &a, kSession, start + U64Bytes(cookie ^ 1), kCookie},
      {"cookie of 0", &a, kSession, start + U64Bytes(0), kCookie},
      {"more than 1468 bytes a packet", &a, kSession,
       ReceiveStart(kSession, 1469, 1, 20) + U64Bytes(cookie), kNothing},
      {"the cookie answered", &a, kSession, start + U64Bytes(cookie), kStream},
  };
  // Each case sends one datagram and waits 300 ms: kNothing expects silence, kCookie a cookie for
  // its session and then no stream, kStream the acknowledgement and then the packets.
  for (const auto& c : cases) {
    SendTo(*c.from, port, c.bytes);
    const bool got = c.from->Receive(&datagram, 300);
    if (c.answer == kNothing) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    // A start whose cookie does not match is challenged again rather than ignored, so each of the
    // four kCookie cases adds one to challenged.
    if (c.answer == kCookie) {
      EXPECT_NE(CookieOf(datagram, c.session), 0u) << c.name;
      EXPECT_FALSE(c.from->Receive(&datagram, 100)) << c.name << ": no stream";
      continue;
    }
    EXPECT_EQ(datagram, voip::Header(voip::kReceiveSessionAck, kSession)) << c.name;
    int packets = 0;
    while (c.from->Receive(&datagram, 1000)) ++packets;
    EXPECT_EQ(packets, 20) << c.name;
  }
  // challenged is 5, the first plain start plus the four mismatched cookies; refused is 1, the
  // 1469-byte start, out of limits even with a valid cookie; only the last case started a stream.
  const VoipCounters counters = server.server().voip_services().download()->counters();
  EXPECT_EQ(counters.sessions, 1u);
  EXPECT_EQ(counters.refused, 1u);
  EXPECT_EQ(server.server().voip_services().download()->challenged(), 5u);
}

// An address that has just spoken HTTP with the server showed it receives (the TCP handshake):
// its start is answered at once, as a client that knows no cookie sends it, unless the server
// asks for the cookie alone. Streams from one address are limited all the same.
TEST(VoipServicesTest, AnAddressThatSpokeHttpStreamsWithoutACookieUpToItsShare) {
  for (const bool cookie_only : {false, true}) {
    SCOPED_TRACE(cookie_only ? "cookie only" : "HTTP counts");
    ServerSettings s = VoipSettingsWith({}, {});
    s.voip.cookie_only = cookie_only;
    // Each stream runs 2 seconds at 5 packets a second, so the first two still run when the third
    // start arrives and fill the share of 2.
    s.voip.max_sessions_per_source = 2;
    RunningServer server(s);
    const uint16_t port = server.server().settings().ports.voip;
    const testing::RawResponse r = testing::Exchange(
        server.port(), testing::EngineGet("127.0.0.1", "plimsek/PlimsekServer/pkz"));
    ASSERT_NE(r.body.find("voip.port="), std::string::npos);
    LoopbackUdp streams[3];
    for (int i = 0; i < 3; ++i) {
      const std::string start = ReceiveStart(kSession + i, 60, 2, 5);
      SendTo(streams[i], port, start);
      std::string datagram;
      // Download, unlike upload, makes no room for a third stream from the address: the start gets
      // no answer at all.
      if (!cookie_only && i == 2) {
        EXPECT_FALSE(streams[i].Receive(&datagram, 300)) << "a third from the address";
        continue;
      }
      ASSERT_TRUE(streams[i].Receive(&datagram)) << i;
      if (cookie_only) {
        const uint64_t cookie = CookieOf(datagram, kSession + i);
        ASSERT_NE(cookie, 0u) << i;
        SendTo(streams[i], port, start + U64Bytes(cookie));
        // With cookie_only even the third start gets its cookie; only its cookie-bearing start
        // meets the per-address limit.
        if (i == 2) {
          EXPECT_FALSE(streams[i].Receive(&datagram, 300)) << "a third from the address";
          continue;
        }
        ASSERT_TRUE(streams[i].Receive(&datagram)) << i;
      }
      EXPECT_EQ(datagram, voip::Header(voip::kReceiveSessionAck, kSession + i)) << i;
    }
    VoipDownloadService* download = server.server().voip_services().download();
    // Two streams in both modes; challenged counts one cookie answer per plain start, 3 with
    // cookie_only and none when the HTTP exchange counts.
    EXPECT_EQ(download->counters().sessions, 2u);
    EXPECT_EQ(download->challenged(), cookie_only ? 3u : 0u);
  }
}

// A session start from one address makes room among that address's own sessions once it
// holds its share: another address's sessions stay, as many as the service holds.
TEST(VoipServicesTest, UploadSessionsPerAddressAreLimited) {
  ServerSettings s = VoipSettingsWith({}, {});
  s.voip.max_sessions_per_source = 2;
  RunningServer server(s);
  const uint16_t port = server.server().settings().ports.voip_upload;
  // One sender on 127.0.0.2, three on 127.0.0.1.
  platform::UniqueFd elsewhere(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(bind(elsewhere.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  LoopbackUdp a, b, c;
  auto send = [&](int fd, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(bytes.size()));
  };
  // Waits up to timeout_ms for one datagram; false on timeout, poll error or failed recv.
  auto receive = [](int fd, std::string* out, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) return false;
    out->assign(buffer, static_cast<size_t>(n));
    return true;
  };
  const struct {
    int fd;
    uint64_t session;
    bool kept;
  } senders[] = {{elsewhere.get(), kSession, true},
                 {a.fd(), kSession + 1, false},  // the oldest of 127.0.0.1 when c starts
                 {b.fd(), kSession + 2, true},
                 {c.fd(), kSession + 3, true}};
  for (const auto& x : senders) {
    voip::Writer start;
    start.U16(voip::kSendSessionStart);
    start.U64(x.session);
    start.U64(10);
    start.I32(1);
    start.I32(160);
    send(x.fd, start.bytes());
    std::string answer;
    ASSERT_TRUE(receive(x.fd, &answer, 5000)) << x.session;
    EXPECT_EQ(answer, voip::Header(voip::kSendSessionAck, x.session));
  }
  // A session that remains answers page 0 at once; the pushed-out one is unknown to the port and
  // gets no answer, so 300 ms of silence is enough.
  for (const auto& x : senders) {
    voip::Writer request;
    request.U16(voip::kReportRequest);
    request.U64(x.session);
    request.U32(0);
    send(x.fd, request.bytes());
    std::string answer;
    EXPECT_EQ(receive(x.fd, &answer, x.kept ? 5000 : 300), x.kept) << x.session;
  }
  // sessions counts starts, not sessions held, so the pushed-out one still counts: 4.
  EXPECT_EQ(server.server().voip_services().upload()->counters().sessions, 4u);
}

// A REGISTER as the agent sends it, naming TCP or UDP in its Via line.
std::string AgentRegister(bool tcp) {
  return std::string("REGISTER sip:7635551213@127.0.0.1:5060 SIP/2.0\r\n") + "Via: SIP/2.0/" +
         (tcp ? "TCP" : "UDP") +
         " 127.0.0.1:40312;branch=z9hG4bK2116855942;rport\r\n"
         "From:\"Test\"<sip:7635551212@127.0.0.1:40312>; tag = 271158107\r\n"
         "To:<sip:7635551213@127.0.0.1>; tag = 271158107\r\n"
         "Call-ID: FOOYLUKYYFVWPWZFAJGZRVKDFJZRECRK\r\n"
         "CSeq: 1 REGISTER\r\nMax-Forwards: 20\r\nContent-Length: 0\r\n\r\n";
}

TEST(VoipServicesTest, SipOverUdpAndTcpWithTheChallenge) {
  ServerSettings s = VoipSettingsWith({}, {});
  s.voip.sip_challenge = true;
  RunningServer server(s);
  SipResponder* sip = server.server().voip_services().sip();
  const uint16_t port = sip->port();

  LoopbackUdp udp;
  // With sip_challenge set, a REGISTER without credentials is answered 407 carrying the realm and
  // the responder's nonce.
  SendTo(udp, port, AgentRegister(false));
  std::string answer;
  ASSERT_TRUE(udp.Receive(&answer));
  EXPECT_EQ(answer.rfind("SIP/2.0 407 Proxy Authentication Required\r\n", 0), 0u) << answer;
  EXPECT_NE(
      answer.find("Proxy-Authenticate: Digest realm=\"plimsek\", nonce=\"" + sip->nonce() + "\""),
      std::string::npos);
  // The digest the responder expects for this realm, nonce, method and URI, sent below in a
  // Proxy-Authorization header placed before Content-Length.
  const std::string digest =
      sip::ExpectedDigest("plimsek", sip->nonce(), "REGISTER", "sip:127.0.0.1:40312");
  std::string again = AgentRegister(false);
  again.insert(
      again.find("Content-Length"),
      "Proxy-Authorization: Digest username=\"test\",uri=\"sip:127.0.0.1:5060\",cnonce=\"" +
          sip->nonce() + "\",algorithm=MD5,realm=\"plimsek\",response=\"" + digest + "\"\r\n");
  SendTo(udp, port, again);
  ASSERT_TRUE(udp.Receive(&answer));
  EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:40312;", 0), 0u) << answer;
  std::string wrong = again;
  // Overwriting the digest's first four characters makes it wrong, which is answered 403 rather
  // than challenged again.
  wrong.replace(wrong.find(digest), 4, "0000");
  SendTo(udp, port, wrong);
  ASSERT_TRUE(udp.Receive(&answer));
  EXPECT_EQ(answer.rfind("SIP/2.0 403 Forbidden\r\n", 0), 0u) << answer;

  // Over TCP, two requests in one write are both answered, in order.
  zorvi::testing::UniqueFd tcp = zorvi::testing::ConnectLoopback(port);
  const std::string both = AgentRegister(true) + AgentRegister(true);
  ASSERT_EQ(send(tcp.get(), both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  std::string received;
  char buffer[4096];
  // Reads until a second 407 appears; while the buffer holds none, the inner find gives npos, npos
  // + 1 wraps to 0, the outer find fails as well, and reading goes on.
  while (received.find("407", received.find("407") + 1) == std::string::npos) {
    const ssize_t n = recv(tcp.get(), buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received.rfind("SIP/2.0 407", 0), 0u);
  const SipCounters c = sip->counters();
  // Five requests, three over UDP and two over TCP; the first UDP one and both TCP ones were
  // challenged, and only the second UDP one authenticated.
  EXPECT_EQ(c.requests, 5u);
  EXPECT_EQ(c.challenged, 3u);
  EXPECT_EQ(c.authenticated, 1u);
}

}  // namespace
}  // namespace zorvi::testserver
