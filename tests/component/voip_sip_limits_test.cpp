// The SIP probe against servers that never finish a transaction: endless provisional answers,
// a trickle of bytes without a line end, a 200 whose body never ends. Each transaction ends by
// its time-outs (shortened here, in proportion), with the time of a 200 kept when one came.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "testing/loopback.h"
#include "voip_component.h"

namespace zorvi::component {
namespace {

using zorvi::testing::LoopbackUdp;

// A UDP "SIP server" that, once a request came, keeps sending `chunk` every 50 ms (for at most
// 10 s) to whoever sent it, with `first` sent once before.
class EndlessSipPort {
 public:
  EndlessSipPort(std::string first, std::string chunk)
      : first_(std::move(first)), chunk_(std::move(chunk)), thread_([this] { Serve(); }) {}
  ~EndlessSipPort() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return udp_.port(); }

 private:
  void Serve() {
    sockaddr_in peer{};
    bool have_peer = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{udp_.fd(), POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buffer[2048];
        socklen_t length = sizeof(peer);
        if (recvfrom(udp_.fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer),
                     &length) > 0 &&
            !have_peer) {
          have_peer = true;
          Send(peer, first_);
        }
      }
      if (have_peer) Send(peer, chunk_);
    }
  }
  void Send(const sockaddr_in& to, const std::string& bytes) {
    if (bytes.empty()) return;
    sendto(udp_.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  }

  LoopbackUdp udp_;
  const std::string first_, chunk_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Case {
  const char* name;
  std::string first;
  std::string chunk;
  bool measured;  // a 200 came, so REGISTER has a time
};

class SipLimitsTest : public VoipComponentTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SipLimitsTest, TransactionEndsByItsTimeOuts) {
  const Case& c = GetParam();
  EndlessSipPort sip(c.first, c.chunk);
  testserver::ServerSettings s;
  s.ports.sip = sip.port();  // advertised; the fake port above answers
  StartServer(s);
  VoipOptions o;
  o.rtt = 0;
  o.sip_invite = o.sip_bye = false;
  const auto before = std::chrono::steady_clock::now();
  Run(o);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_EQ(Status(), engine::kStatusComplete);
  const VoipFigures f = Figures();
  if (c.measured) {
    EXPECT_GE(f.reg, 0) << c.name;
  } else {
    EXPECT_EQ(f.reg, -1) << c.name;
  }
  // The shortened limit is 32 × 600 / 5 ms; the streams are skipped (no stream ports).
  EXPECT_LT(took, std::chrono::milliseconds(3840 + 3000)) << c.name;
  EXPECT_NE(VoipEngineLog().find("SIP measure: response timeout\r\n"), std::string::npos) << c.name;
}

const std::string kVia = "Via: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bK2116855942;rport\r\n";

INSTANTIATE_TEST_SUITE_P(
    Hostile, SipLimitsTest,
    ::testing::Values(Case{"endless 100 Trying", "", "SIP/2.0 100 Trying\r\n" + kVia + "\r\n",
                           false},
                      Case{"bytes without a line end", "SIP/2.0 200", std::string(40, 'x'), false},
                      Case{"a 200 whose body never ends",
                           "SIP/2.0 200 OK\r\n" + kVia + "Content-Length: 999999999999\r\n\r\n",
                           std::string(300, 'b') + "\r\n", true}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      std::string name;
      for (const char* p = param_info.param.name; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

}  // namespace
}  // namespace zorvi::component
