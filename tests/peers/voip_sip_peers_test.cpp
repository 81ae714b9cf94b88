// The SIP ALG probe against a real SIP peer: SIPp answers on loopback with scenarios of our own
// (tests/peers/sipp/), over UDP and over TCP, and the agent runs a VoIP test through zorvi-page
// with plimsek-server advertising SIPp's port.
//
//   echo       REGISTER, INVITE (the SDP echoed) and BYE answered with 200: three times, no ALG
//   rewrite    the Via and the SDP come back changed: ALG detected
//   challenge  the REGISTER is challenged once (407): a second round whose digest is the one
//              the recipe gives (checked in SIPp's message log), then 200
//
// The test server offers no stream ports, so the streams are skipped and each run takes about
// a second. Needs sipp (Debian package sip-tester); skipped without it, and in sanitizer builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "testing/loopback.h"
#include "testing/temp_dir.h"
#include "tests/peers/peer_process.h"
#include "testserver/voip/sip_request.h"

namespace zorvi::peers {
namespace {

constexpr int kStartMs = 10000;

// True once something is bound to the port on 127.0.0.1 (a listening socket for TCP).
bool PortBound(int port, bool udp) {
  std::ifstream in(udp ? "/proc/net/udp" : "/proc/net/tcp");
  char hex[8];
  std::snprintf(hex, sizeof(hex), ":%04X", port);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, hex) == 0 &&
        (udp || state == "0A")) {
      return true;
    }
  }
  return false;
}

bool WaitBound(int port, bool udp) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while (!PortBound(port, udp)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A port free for TCP and UDP alike, right now.
int FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    zorvi::testing::LoopbackListener tcp;
    const int port = tcp.port();
    tcp.Close();
    if (!PortBound(port, true)) return port;
  }
  return 0;
}

std::string Scenario(const char* name) {
  return std::string(ZORVI_SOURCE_DIR) + "/tests/peers/sipp/" + name + ".xml";
}

class SipPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "the peers tests run in the default build";
#endif
    if (FindProgram("sipp").empty()) {
      GTEST_SKIP() << "peers test skipped: sipp is not installed (apt-get install sip-tester)";
    }
    for (const char* program : {ZORVI_BINARY, PLIMSEK_SERVER_BINARY, ZORVI_PAGE_BINARY}) {
      ASSERT_EQ(access(program, X_OK), 0) << program << " was not built";
    }
    sip_port_ = FreePort();
    server_port_ = FreePort();
    agent_port_ = FreePort();
    ASSERT_NE(sip_port_ * server_port_ * agent_port_, 0);
    std::string error;
    ASSERT_TRUE(
        server_.Start({PLIMSEK_SERVER_BINARY, "--port", std::to_string(server_port_), "--sip-port",
                       std::to_string(sip_port_), "--sip-elsewhere", "--quiet"},
                      dir_.File("server.out"), dir_.File("server.err"), {}, &error))
        << error;
    const std::string agent_dir = dir_.File("agent");
    std::filesystem::create_directories(agent_dir);
    ASSERT_TRUE(agent_.Start({ZORVI_BINARY, "-p" + std::to_string(agent_port_)},
                             dir_.File("agent.out"), dir_.File("agent.err"),
                             {{"ZORVI_PROGRAM_DIR", agent_dir},
                              {"ZORVI_LOCK_FILE", agent_dir + "/zorvi.lock"},
                              {"DISPLAY", ""}},
                             &error))
        << error;
    ASSERT_TRUE(WaitBound(server_port_, false)) << server_.err();
    ASSERT_TRUE(WaitBound(agent_port_, false)) << agent_.out() << agent_.err();
  }

  void TearDown() override {
    sipp_.Stop(SIGTERM, 3000);
    agent_.Stop(SIGTERM, 5000);
    server_.Stop(SIGTERM, 5000);
  }

  // Runs SIPp with the scenario and a VoIP test with the SIP requests given; the page's JSON.
  nlohmann::json Run(const char* scenario, bool udp, const std::string& sip) {
    std::string error;
    const bool started =
        sipp_.Start({"sipp", "-sf", Scenario(scenario), "-i", "127.0.0.1", "-p",
                     std::to_string(sip_port_), "-t", udp ? "u1" : "t1", "-m", "1", "-nostdin",
                     "-timeout", "30s", "-trace_msg", "-message_file", dir_.File("sipp.msg")},
                    dir_.File("sipp.out"), dir_.File("sipp.err"), {}, &error);
    EXPECT_TRUE(started) << error;
    EXPECT_TRUE(WaitBound(sip_port_, udp)) << sipp_.out() << sipp_.err();
    const CommandResult r = RunCommand(
        {ZORVI_PAGE_BINARY, "voip", "--agent", "ws://127.0.0.1:" + std::to_string(agent_port_),
         "--server", "127.0.0.1:" + std::to_string(server_port_), "--duration", "1", "--rtt", "1",
         "--sip", sip, "--alg", "--sip-transport", udp ? "udp" : "tcp", "--json", "--no-progress"},
        60000);
    sipp_exit_ = sipp_.Stop(0, 10000);  // SIPp ends by itself after its one call
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.out << r.err;
    return j.is_object() ? j : nlohmann::json::object();
  }

  std::string SippMessages() const {
    std::ifstream in(dir_.File("sipp.msg"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  zorvi::testing::TempDir dir_;
  int sip_port_ = 0, server_port_ = 0, agent_port_ = 0;
  int sipp_exit_ = -1;
  BackgroundProcess server_;
  BackgroundProcess agent_;
  BackgroundProcess sipp_;
};

TEST_F(SipPeerTest, EchoOverUdpAndTcpGivesThreeTimesAndNoAlg) {
  for (bool udp : {true, false}) {
    const nlohmann::json j = Run("echo", udp, "RIB");
    ASSERT_TRUE(j.contains("sip_ms")) << j.dump();
    for (const char* method : {"register", "invite", "bye"}) {
      ASSERT_TRUE(j["sip_ms"][method].is_number())
          << method << (udp ? " udp " : " tcp ") << j.dump();
      EXPECT_GE(j["sip_ms"][method].get<int>(), 0) << method;
    }
    EXPECT_EQ(j["sip_alg"], "not detected") << (udp ? "udp" : "tcp");
    EXPECT_EQ(sipp_exit_, 0) << "SIPp's call succeeded: " << sipp_.out().substr(0, 2000);
    const std::string messages = SippMessages();
    EXPECT_NE(messages.find(udp ? "Via: SIP/2.0/UDP 127.0.0.1:" : "Via: SIP/2.0/TCP 127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(messages.find("CSeq: 3 BYE"), std::string::npos);
  }
}

TEST_F(SipPeerTest, RewrittenViaAndSdpShowAnAlg) {
  const nlohmann::json j = Run("rewrite", true, "RIB");
  EXPECT_EQ(j["sip_alg"], "detected") << j.dump();
  EXPECT_TRUE(j["sip_ms"]["register"].is_number());
  EXPECT_EQ(sipp_exit_, 0);
}

TEST_F(SipPeerTest, ChallengeIsAnsweredWithTheRightDigest) {
  const nlohmann::json j = Run("challenge", true, "RIB");
  ASSERT_TRUE(j["sip_ms"]["register"].is_number()) << j.dump();
  EXPECT_TRUE(j["sip_ms"]["invite"].is_number());
  EXPECT_TRUE(j["sip_ms"]["bye"].is_number());
  EXPECT_EQ(sipp_exit_, 0);
  // The second REGISTER, as SIPp received it.
  const std::string messages = SippMessages();
  const size_t second = messages.find("REGISTER sip:", messages.find("REGISTER sip:") + 1);
  ASSERT_NE(second, std::string::npos) << messages;
  const size_t end = messages.find("\n\n", second);
  std::istringstream request(messages.substr(second, end - second));
  std::string line, via, authorization;
  while (std::getline(request, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Via:", 0) == 0) via = line;
    if (line.rfind("Proxy-Authorization:", 0) == 0) authorization = line.substr(20);
  }
  ASSERT_FALSE(authorization.empty()) << messages.substr(second, 600);
  // The digest from its recipe (plimsek-server's, written apart from the agent's): binary HA1
  // and HA2 joined with the nonce, over the agent's own address.
  const std::string expected = testserver::sip::ExpectedDigest(
      "sipp.test", "4bd2f9c1", "REGISTER", "sip:" + testserver::sip::ViaSentBy(via));
  EXPECT_EQ(testserver::sip::DigestParam(authorization, "response"), expected) << authorization;
  EXPECT_EQ(testserver::sip::DigestParam(authorization, "cnonce"), "4bd2f9c1");
  EXPECT_EQ(testserver::sip::DigestParam(authorization, "realm"), "sipp.test");
  EXPECT_EQ(testserver::sip::DigestParam(authorization, "username"), "test");
}

}  // namespace
}  // namespace zorvi::peers
