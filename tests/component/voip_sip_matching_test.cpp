// The SIP probe takes only its own transaction's answers, and its ALG verdict says whether the
// check could compare anything at all.
//
// A scripted SIP port answers REGISTER only once INVITE has been sent, resends INVITE's 200
// while BYE waits (as a server does until it sees an ACK), and has another port of this machine
// answer BYE before it does: each transaction must be timed to its own 200. Then the verdict
// over every way the check can go: "F" alone, no answer, no connection, the echo intact or
// rewritten, the check not asked for: the engine's result, the report's "voip.sipalgfw" and
// the audit line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "voip_component.h"

namespace zorvi::component {
namespace {

using zorvi::testing::LoopbackUdp;
using Clock = std::chrono::steady_clock;

constexpr int kInviteAnswerMs = 150;
constexpr int kByeAnswerMs = 200;

// The whole line of a request that starts with name, without its line end; empty if none.
std::string HeaderLine(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name);
  if (at == std::string::npos) return "";
  return request.substr(at + 2, request.find("\r\n", at + 2) - at - 2);
}

std::string Ok(const std::string& request) {
  const size_t head_end = request.find("\r\n\r\n");
  const std::string body = head_end == std::string::npos ? "" : request.substr(head_end + 4);
  return "SIP/2.0 200 OK\r\n" + HeaderLine(request, "Via:") + "\r\n" +
         HeaderLine(request, "CSeq:") + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// See the head of the file. Each answer goes out at its due time from the socket it names.
class LateAndRepeatedAnswers {
 public:
  LateAndRepeatedAnswers() : thread_([this] { Serve(); }) {}
  ~LateAndRepeatedAnswers() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return sip_.port(); }

 private:
  struct Due {
    Clock::time_point at;
    int fd;
    std::string bytes;
  };

  void Serve() {
    std::vector<Due> due;
    std::string register_request, invite_request;
    sockaddr_in agent{};
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!stop_ && Clock::now() < end) {
      for (auto it = due.begin(); it != due.end();) {
        if (it->at > Clock::now()) {
          ++it;
          continue;
        }
        sendto(it->fd, it->bytes.data(), it->bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&agent), sizeof(agent));
        it = due.erase(it);
      }
      pollfd p{sip_.fd(), POLLIN, 0};
      if (poll(&p, 1, 5) <= 0) continue;
      char buffer[4096];
      socklen_t length = sizeof(agent);
      const ssize_t n = recvfrom(sip_.fd(), buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&agent), &length);
      if (n <= 0) continue;
      const std::string request(buffer, static_cast<size_t>(n));
      const auto now = Clock::now();
      if (request.rfind("REGISTER ", 0) == 0) {
        register_request = request;  // answered only while INVITE waits
      } else if (request.rfind("INVITE ", 0) == 0) {
        invite_request = request;
        due.push_back({now, sip_.fd(), Ok(register_request)});
        due.push_back({now + std::chrono::milliseconds(kInviteAnswerMs), sip_.fd(), Ok(request)});
      } else if (request.rfind("BYE ", 0) == 0) {
        due.push_back({now, sip_.fd(), Ok(invite_request)});
        due.push_back({now, stranger_.fd(), Ok(request)});
        due.push_back({now + std::chrono::milliseconds(kByeAnswerMs), sip_.fd(), Ok(request)});
      }
    }
  }

  LoopbackUdp sip_;
  LoopbackUdp stranger_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(VoipComponentTest, EachTransactionIsTimedToItsOwnAnswer) {
  LateAndRepeatedAnswers sip;
  testserver::ServerSettings s;
  s.ports.sip = sip.port();  // advertised; the scripted port answers
  StartServer(s);
  VoipOptions o;
  o.rtt = 0;
  Run(o);
  ASSERT_EQ(Status(), engine::kStatusComplete) << VoipEngineLog();
  const VoipFigures f = Figures();
  EXPECT_EQ(f.reg, -1) << "REGISTER's answer came after its wait";
  EXPECT_GE(f.inv, kInviteAnswerMs) << "not REGISTER's late 200";
  EXPECT_LT(f.inv, static_cast<int32_t>(kShortVoipTimeoutMs));
  EXPECT_GE(f.bye, kByeAnswerMs) << "neither INVITE's resent 200 nor a stranger's";
  EXPECT_LT(f.bye, static_cast<int32_t>(kShortVoipTimeoutMs));
  EXPECT_EQ(f.alg, 0) << "INVITE's and BYE's own echoes came back intact";
}

struct AlgCase {
  const char* name;
  const char* methods;  // of R, I, B
  bool alg_check;
  bool udp;
  enum class Port { kServed, kRewritten, kSilent, kClosed } port;
  int32_t result;  // GetVoipSipAlgResult
  const char* report;
  int32_t logged;  // "SIP ALG test returned %d\n"
};

void PrintTo(const AlgCase& c, std::ostream* out) {
  *out << c.name;
}

class AlgVerdictTest : public VoipComponentTest, public ::testing::WithParamInterface<AlgCase> {};

TEST_P(AlgVerdictTest, ResultReportAndLog) {
  const AlgCase& c = GetParam();
  LoopbackUdp silent;  // bound, never read: every request goes unanswered
  testserver::ServerSettings s;
  switch (c.port) {
    case AlgCase::Port::kServed:
    case AlgCase::Port::kRewritten:
      s.voip.sip_listen = 0;
      s.voip.sip_rewrite = c.port == AlgCase::Port::kRewritten;
      break;
    case AlgCase::Port::kSilent:
      s.ports.sip = silent.port();
      break;
    case AlgCase::Port::kClosed: {
      zorvi::testing::LoopbackListener closed;
      s.ports.sip = closed.port();  // closed again when it goes
      break;
    }
  }
  StartServer(s);
  VoipOptions o;
  o.rtt = 0;
  const std::string methods = c.methods;
  o.sip_register = methods.find('R') != std::string::npos;
  o.sip_invite = methods.find('I') != std::string::npos;
  o.sip_bye = methods.find('B') != std::string::npos;
  o.alg_check = c.alg_check;
  o.sip_udp = c.udp;
  Run(o);
  ASSERT_EQ(Status(), engine::kStatusComplete) << VoipEngineLog();
  EXPECT_EQ(Figures().alg, c.result) << c.name;
  const auto reports = server().store().Reports();
  ASSERT_EQ(reports.size(), 1u) << c.name;
  EXPECT_NE(reports[0].body.find(std::string("&voip.sipalgfw=") + c.report + "&"),
            std::string::npos)
      << c.name << ": " << reports[0].body.substr(0, 600);
  char line[64];
  std::snprintf(line, sizeof(line), "SIP ALG test returned %d\n", c.logged);
  EXPECT_NE(VoipEngineLog().find(line), std::string::npos) << c.name << ": " << line;
}

using P = AlgCase::Port;
INSTANTIATE_TEST_SUITE_P(
    EveryWay, AlgVerdictTest,
    ::testing::Values(AlgCase{"FAlone", "", true, true, P::kServed, -1, "NA", -2},
                      AlgCase{"NoAnswer", "RIB", true, true, P::kSilent, -1, "Err", -1},
                      AlgCase{"NoConnection", "RIB", true, false, P::kClosed, -1, "Err", -1},
                      AlgCase{"EchoIntact", "RIB", true, true, P::kServed, 0, "N", 0},
                      AlgCase{"EchoIntactOverTcp", "B", true, false, P::kServed, 0, "N", 0},
                      AlgCase{"EchoRewritten", "I", true, true, P::kRewritten, 1, "Y", 1},
                      AlgCase{"NotAskedFor", "RIB", false, true, P::kServed, -1, "NA", 0}),
    [](const ::testing::TestParamInfo<AlgCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace zorvi::component
