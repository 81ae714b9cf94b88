// The VoIP engine's failure paths: unanswered session requests, a terminate in the middle of
// the streams, and a server that answers with everything but what the engine asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/status_codes.h"
#include "engine/voip/voip_wire.h"
#include "testing/loopback.h"
#include "voip_component.h"

namespace zorvi::component {
namespace {

using zorvi::testing::LoopbackUdp;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

uint16_t ClosedUdpPort() {
  LoopbackUdp udp;
  return udp.port();  // closed again when it goes
}

TEST_F(VoipComponentTest, UnansweredSessionStartsPostTheErrorReport) {
  testserver::ServerSettings s;
  s.ports.voip = ClosedUdpPort();
  s.ports.voip_upload = ClosedUdpPort();
  StartServer(s);
  VoipOptions o;
  o.rtt = 0;
  o.sip_register = o.sip_invite = o.sip_bye = false;
  Run(o, false);
  for (int i = 0; i < 2000 && engine::IsRunningStatus(Status()) + (Status() == 8) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(engine::TerminateVoipTest(test_.get()), 0);  // the run has ended by now
  EXPECT_EQ(Status(), engine::kStatusComplete) << "the machine still ends its session and reports";
  EXPECT_EQ(engine::GetLastTestError(), engine::kErrServerUnreachable);
  const VoipFigures f = Figures();
  EXPECT_EQ(f.up_rc, engine::kErrNoData);
  EXPECT_EQ(f.down_rc, engine::kErrNoData);
  const std::string log = VoipEngineLog();
  EXPECT_EQ(Count(log, "  failed to start data session\n"), 2u) << log;
  EXPECT_EQ(Count(log, "  Start Send Session. Server IP="), 3u) << "three requests";
  EXPECT_EQ(Count(log, "  Start Receive Session. Server IP="), 3u);
  int errors = 0, voip = 0;
  for (const auto& r : server().store().Reports()) {
    if (r.plugin == "error") {
      ++errors;
      EXPECT_NE(r.body.find("&error.desc=VoIP: Could not connect to VoIP port&"),
                std::string::npos);
      EXPECT_NE(r.body.find("&testto=127.0.0.1&"), std::string::npos) << r.body.substr(0, 300);
    }
    if (r.plugin == "voip") ++voip;
  }
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(voip, 1);
}

TEST_F(VoipComponentTest, ADirectionThatCannotStartLeavesTheOtherToFinishAndReport) {
  // The upload port answers nothing; the downstream streams for 3 s, well past the upstream's
  // three unanswered requests (3 x 600 ms). Until the downstream is over the test is not: a
  // caller that took it for ended would read figures the receiver thread is still writing,
  // and free the test under it.
  testserver::ServerSettings s = AllPorts();
  s.voip.upload_listen.reset();
  s.ports.voip_upload = ClosedUdpPort();
  StartServer(s);
  VoipOptions o;
  o.seconds = 3;
  o.rtt = 0;
  o.sip_register = o.sip_invite = o.sip_bye = false;
  Run(o, false);
  bool saw_failed = false;
  for (int i = 0; i < 3000 && (engine::IsRunningStatus(Status()) || Status() == 8); ++i) {
    saw_failed = saw_failed || Status() == engine::kStatusFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(saw_failed) << "a failed direction does not end the test while the other runs";
  ASSERT_EQ(engine::TerminateVoipTest(test_.get()), 0);
  EXPECT_EQ(Status(), engine::kStatusComplete);
  EXPECT_EQ(engine::GetLastTestError(), engine::kErrServerUnreachable)
      << "the failed direction's error stays the engine's last";
  const VoipFigures f = Figures();
  EXPECT_EQ(f.up_rc, engine::kErrNoData);
  EXPECT_EQ(f.down_rc, engine::kErrNone) << "the other direction still gives its figures";
  EXPECT_EQ(f.down_loss, 0);
  EXPECT_EQ(f.down_order, 10000);
  int32_t report_id = -1;
  EXPECT_EQ(engine::GetVoipReportId(test_.get(), &report_id), engine::kErrNone);
  int errors = 0;
  for (const auto& r : server().store().Reports()) {
    errors += r.plugin == "error";
    if (r.plugin != "voip") continue;
    EXPECT_EQ(r.id, report_id);
    EXPECT_NE(r.body.find("&voip.djitter="), std::string::npos) << "the downstream is reported";
    EXPECT_EQ(r.body.find("&voip.jitter="), std::string::npos) << "the upstream is not";
  }
  EXPECT_EQ(errors, 1);
}

TEST_F(VoipComponentTest, TerminateInTheMiddleOfTheStreams) {
  StartServer(AllPorts());
  VoipOptions o;
  o.seconds = 30;
  o.rtt = 0;
  o.sip_register = o.sip_invite = o.sip_bye = false;
  Run(o, false);
  int32_t progress = 0;
  for (int i = 0; i < 1000 && progress < 2; ++i) {
    engine::GetVoipTestProgress(test_.get(), &progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(progress, 2);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(engine::TerminateVoipTest(test_.get()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(Status(), engine::kStatusTerminated);
  EXPECT_EQ(engine::GetLastTestError(), engine::kErrTerminated);
  int32_t a = 0, b = 0;
  EXPECT_EQ(engine::GetVoipUpJitter(test_.get(), &a, &b), engine::kErrNoData);
  const std::string log = VoipEngineLog();
  EXPECT_NE(log.find("Terminating Test\n"), std::string::npos);
  EXPECT_NE(log.find("Test Terminated\n"), std::string::npos);
}

// An upload port that answers each request with datagrams the engine must not take before the
// one it should take.
class HostileUploadPort {
 public:
  HostileUploadPort() : thread_([this] { Serve(); }) {}
  ~HostileUploadPort() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return udp_.port(); }

 private:
  void Send(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    sendto(udp_.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  }
  static std::vector<uint8_t> Datagram(uint16_t type, uint64_t session) {
    engine::DataOutputStream out;
    out.WriteU16(type);
    out.WriteU64(session);
    return std::vector<uint8_t>(out.data(), out.data() + out.size());
  }
  static std::vector<uint8_t> Page(uint64_t session, uint32_t index, int32_t count) {
    engine::DataOutputStream out(2000);
    out.WriteU16(engine::kVoipReportPage);
    out.WriteU64(session);
    out.WriteU32(index);
    // More times than the test has packets: the rest must be dropped. Packet 7 has a time that
    // means nothing.
    for (int32_t k = 0; k < count; ++k) out.WriteI32(k == 7 ? -7 : k * 20 + 1);
    if (count > 0) out.WriteI32(-2);
    return std::vector<uint8_t>(out.data(), out.data() + out.size());
  }

  void Serve() {
    uint8_t buffer[2048];
    while (!stop_) {
      pollfd p{udp_.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(udp_.fd(), buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      engine::DataInputStream in(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      uint16_t type = 0;
      uint64_t session = 0;
      if (!engine::ReadVoipHeader(&in, &type, &session)) continue;
      if (type == engine::kVoipSendSessionStart) {
        Send(from, {0x00});                                              // too short
        Send(from, Datagram(engine::kVoipSendSessionAck, session + 1));  // another session
        Send(from, Datagram(0x7777, session));                           // unknown type
        Send(from, Page(session, 0, 3));                                 // not awaited yet
        Send(from, Datagram(engine::kVoipSendSessionAck, session));
      } else if (type == engine::kVoipReportRequest) {
        uint32_t page = 0;
        in.ReadU32(&page);
        Send(from, Page(session, page + 5, 3));                  // wrong index
        Send(from, Datagram(engine::kVoipReportPage, session));  // no index at all
        const std::vector<uint8_t> answer = Page(session, page, page == 0 ? 60 : 0);
        Send(from, answer);
        // The same page again: its index is no longer awaited. (Not the last page: after it
        // the engine closes its socket, and a repeat may come too late to be counted.)
        if (page == 0) Send(from, answer);
      }
    }
  }

  LoopbackUdp udp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(VoipComponentTest, DatagramsItDidNotAskForAreCountedAndIgnored) {
  HostileUploadPort hostile;
  testserver::ServerSettings s;
  s.ports.voip_upload = hostile.port();
  StartServer(s);
  VoipOptions o;
  o.rtt = 0;
  o.sip_register = o.sip_invite = o.sip_bye = false;
  Run(o);
  ASSERT_EQ(Status(), engine::kStatusComplete) << VoipEngineLog();
  const VoipFigures f = Figures();
  ASSERT_EQ(f.up_rc, 0);
  EXPECT_EQ(f.up_loss, 200) << "packet 7 of 50";
  EXPECT_EQ(f.up_order, 10000);
  engine::VoipCounts c;
  ASSERT_EQ(engine::GetVoipCounts(test_.get(), &c), 0);
  EXPECT_EQ(c.ignored_short, 3);  // the byte, and the two pages without an index
  EXPECT_EQ(c.ignored_other_session, 1);
  EXPECT_EQ(c.ignored_unexpected, 2);  // the unknown type, the page before its request
  EXPECT_EQ(c.ignored_wrong_page, 3);  // the two wrong indices, the first page's repeat
  EXPECT_NE(VoipEngineLog().find("ProcessReportPage: unknown received time = -7\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zorvi::component
