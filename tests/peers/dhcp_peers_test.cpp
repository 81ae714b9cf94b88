// The DHCP test against a real DHCP server: dnsmasq in a server namespace, bound to its veth,
// and the agent, the page client and the report server (plimsek-server) in the client
// namespace, in this process: the test's main thread enters the client namespace before it
// starts them, so every thread they start — the engine's worker that broadcasts the DISCOVER
// included — is born there. A check that every thread of the process is in the client
// namespace comes before the first DISCOVER.
//
// Truth: dnsmasq's own --log-dhcp lines. The offer must be accepted, its address must lie in
// dnsmasq's range, its server address must be dnsmasq's, and its option codes must be exactly
// the ones dnsmasq says it sent. With no DHCP server (a silent socket on port 67 of the server
// namespace counts the DISCOVERs), the attempts and waits are the page's; with port 68 held in
// the client namespace, the bind fails and plimsek-server receives the error report. Once
// more through the zorvi-page program, and once with the agent binary run as an ordinary user,
// without and then with CAP_NET_BIND_SERVICE on the binary.
//
// Beside dnsmasq, a scripted responder (dhcp_snooping_responder.h) stands for a switch with DHCP
// snooping and a server whose offer pads its options, lends its file field to options and
// leaves siaddr 0: it answers only a DISCOVER whose chaddr is the hardware address it came
// from, and its log (every DISCOVER and what became of it) is the truth the agent is held to.
//
// Needs root, iproute2 and dnsmasq (Debian dnsmasq-base), and setpriv and setcap for the last
// case; skips with the reason otherwise, and in sanitizer builds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/unique_fd.h"
#include "testing/fake_dhcp_server.h"
#include "testing/temp_dir.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/peers/dhcp_segment.h"
#include "tests/peers/dhcp_snooping_responder.h"
#include "tests/peers/peer_process.h"
#include "tests/peers/routed_path.h"
#include "testserver/server.h"

namespace zorvi::peers {
namespace {

using V = std::vector<std::string>;

constexpr char kNamespaceStem[] = "zdhcp";
constexpr char kProgressHeader[] = "%%010100010401020023";
constexpr char kProgressDone[] = "%%010100010401020023100";
constexpr char kStatusInitialising[] = "%%010100010100000000";
constexpr char kStart[] = "%%010100010100020000";
constexpr char kResultHeader[] = "%%010100010701020000100";
constexpr char kAuditHeader[] = "%%010100015001020000&ad=";
constexpr char kSocketError[] =
    "%%010100040001020000The test could not open a socket. This is likely due to lack of admin "
    "privileges. Please restart the Zorvi with admin privileges.";
constexpr uint32_t kRangeLow = 0x0A580064;   // 10.88.0.100
constexpr uint32_t kRangeHigh = 0x0A580096;  // 10.88.0.150

bool StartsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

bool IsReportId(const std::string& m) {
  return StartsWith(m, "%%020100012001020000") || StartsWith(m, "%%030100012001020000");
}

V Steps(const V& messages) {
  V out;
  for (const std::string& m : messages) {
    if (m == kStatusInitialising) continue;
    if (StartsWith(m, kProgressHeader) && m != kProgressDone) continue;
    out.push_back(StartsWith(m, kAuditHeader) ? std::string(kAuditHeader) + "..." : m);
  }
  return out;
}

std::string AuditOf(const V& messages) {
  for (const std::string& m : messages) {
    if (StartsWith(m, kAuditHeader)) return m.substr(std::string(kAuditHeader).size());
  }
  return "";
}

// The value after "key=" in a result text, up to the next '&'.
std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find("&" + key + "=");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + key.size() + 2;
  return text.substr(start, text.find('&', start) - start);
}

std::vector<int> Codes(const std::string& text) {
  std::vector<int> codes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, '+')) codes.push_back(std::stoi(item));
  return codes;
}

uint32_t ParseAddress(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

// What dnsmasq's --log-dhcp lines say about its last offer: the option codes it sent, in order,
// and the options the DISCOVER asked for.
struct DnsmasqOffer {
  bool seen = false;
  std::vector<int> sent;
  std::string requested;  // "1:netmask, 3:router, ..."
  std::string address;
};

DnsmasqOffer LastOffer(const std::string& log) {
  DnsmasqOffer offer;
  std::istringstream in(log);
  std::string line, xid;
  const std::regex offer_line(R"(: (\d+) DHCPOFFER\(d0\) (\S+))");
  const std::regex sent_line(R"(: (\d+) sent size: *\d+ option: *(\d+) )");
  const std::regex requested_line(R"(: (\d+) requested options: (.*)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, offer_line)) {
      offer = DnsmasqOffer();
      offer.seen = true;
      xid = m[1];
      offer.address = m[2];
    } else if (offer.seen && std::regex_search(line, m, sent_line) && m[1] == xid) {
      offer.sent.push_back(std::stoi(m[2]));
    } else if (offer.seen && std::regex_search(line, m, requested_line) && m[1] == xid) {
      offer.requested = m[2];
    }
  }
  return offer;
}

class DhcpPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZORVI_PEERS_SANITIZED
    GTEST_SKIP() << "the DHCP peers test runs in the default build";
#endif
    // A name of its own for each test: the guardian of the previous one may still be deleting
    // that one's namespaces.
    static int test_number = 0;
    prefix_ = kNamespaceStem + std::to_string(getpid()) + "-" + std::to_string(++test_number) + "-";
    if (const std::string why = SegmentUnavailableReason(prefix_ + "probe"); !why.empty()) {
      GTEST_SKIP() << "DHCP peers test skipped: " << why;
    }
    if (FindProgram("dnsmasq").empty()) {
      GTEST_SKIP() << "DHCP peers test skipped: dnsmasq is not installed "
                      "(apt-get install dnsmasq-base)";
    }
    ASSERT_EQ(access(ZORVI_PAGE_BINARY, X_OK), 0) << ZORVI_PAGE_BINARY << " was not built";
    RemoveStaleNamespaces(kNamespaceStem);
    segment_ = std::make_unique<DhcpSegment>(prefix_);
    std::string error;
    ASSERT_TRUE(segment_->Build(&error)) << error;

    // From here on, this thread and every thread it starts live in the client namespace.
    ASSERT_TRUE(in_client_.Enter(segment_->client_ns(), &error)) << error;
    testserver::ServerSettings s;
    s.port = 0;
    s.quiet = true;
    server_ = std::make_unique<testserver::Server>(s);
    ASSERT_TRUE(server_->Start(&error)) << error;
    server_text_ = "127.0.0.1:" + std::to_string(server_->http_port());
    agent_ = std::make_unique<e2e::RunningAgent>();
    ASSERT_TRUE(page_.Connect(agent_->url()));
    std::string which;
    ASSERT_TRUE(AllThreadsIn(segment_->client_ns(), &which))
        << "no DISCOVER may leave the test's namespaces: " << which;
  }

  void TearDown() override {
    agent_.reset();
    if (server_) server_->Stop();
    server_.reset();
    in_client_.Leave();
    dnsmasq_.Stop(SIGTERM, 5000);
    if (segment_) segment_->Remove();
  }

  void StartDnsmasq() {
    std::string error;
    ASSERT_TRUE(dnsmasq_.Start(
        InNamespace(
            segment_->server_ns(),
            {"dnsmasq", "-k", "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts",
             "--interface=d0", "--bind-interfaces",
             "--dhcp-range=10.88.0.100,10.88.0.150,255.255.255.0,1h", "--no-ping",
             "--dhcp-option=option:dns-server,10.88.0.1",
             "--dhcp-option=option:domain-name,test.lan", "--dhcp-leasefile=" + dir_.File("leases"),
             "--pid-file=" + dir_.File("dnsmasq.pid"), "--log-dhcp",
             "--log-facility=" + dir_.File("dnsmasq.log")}),
        dir_.File("dnsmasq.out"), dir_.File("dnsmasq.err"), {}, &error))
        << error;
    // Ready once it logs that its DHCP sockets are bound (about 35 ms).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (DnsmasqLog().find("DHCP, sockets bound exclusively to interface d0") ==
           std::string::npos) {
      ASSERT_TRUE(dnsmasq_.running()) << dnsmasq_.err();
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "dnsmasq did not start: " << DnsmasqLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string DnsmasqLog() const {
    std::ifstream in(dir_.File("dnsmasq.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  V Run(const std::string& params) {
    page_.SendRequest(12, 0, "testtype=dhcp&testto=" + server_text_ + params);
    return page_.Until(IsReportId, 30000);
  }

  testing::TempDir dir_;
  std::string prefix_;
  std::unique_ptr<DhcpSegment> segment_;
  ThreadInNamespace in_client_;
  BackgroundProcess dnsmasq_;
  std::unique_ptr<testserver::Server> server_;
  std::string server_text_;
  std::unique_ptr<e2e::RunningAgent> agent_;
  e2e::PageConnection page_;
};

TEST_F(DhcpPeersTest, TheOfferIsDnsmasqsOffer) {
  StartDnsmasq();
  const V got = Run("&options=1+3+6+15&retry=1&timeo=3");
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "dhcp");
  const V steps = Steps(got);
  ASSERT_EQ(steps.size(), 5u) << ::testing::PrintToString(steps) << DnsmasqLog();
  EXPECT_EQ(steps[0], kStart);
  EXPECT_EQ(steps[1], kProgressDone);
  EXPECT_EQ(steps[3], std::string(kAuditHeader) + "...");
  EXPECT_EQ(steps[4], "%%020100012001020000&repid=" + std::to_string(reports[0].id));
  ASSERT_TRUE(StartsWith(steps[2], kResultHeader)) << steps[2];
  const std::string result = steps[2].substr(std::string(kResultHeader).size());
  EXPECT_EQ(Field(result, "ip"), "1") << result;
  EXPECT_EQ(Field(result, "optreq"), "1+3+6+15");

  const DnsmasqOffer truth = LastOffer(DnsmasqLog());
  ASSERT_TRUE(truth.seen) << DnsmasqLog();
  EXPECT_EQ(truth.requested, "1:netmask, 3:router, 6:dns-server, 15:domain-name")
      << "the DISCOVER asked dnsmasq for the page's options";
  std::printf("[peers] dhcp: agent &optrec=%s, dnsmasq sent %s, offered %s\n",
              Field(result, "optrec").c_str(), ::testing::PrintToString(truth.sent).c_str(),
              truth.address.c_str());
  EXPECT_EQ(Codes(Field(result, "optrec")), truth.sent)
      << "the offer's codes, in order, are exactly those dnsmasq sent";
  for (int code : {1, 3, 6, 15, 53, 54}) {
    EXPECT_NE(std::find(truth.sent.begin(), truth.sent.end(), code), truth.sent.end()) << code;
  }

  const std::string audit = AuditOf(got);
  const std::smatch m = [&] {
    std::smatch found;
    static const std::regex line(R"(Offer: address (\S+), server (\S+), relay (\S+)\n)");
    std::regex_search(audit, found, line);
    return found;
  }();
  ASSERT_EQ(m.size(), 4u) << audit;
  const uint32_t offered = ParseAddress(m[1]);
  EXPECT_GE(offered, kRangeLow) << m[1];
  EXPECT_LE(offered, kRangeHigh) << m[1];
  EXPECT_EQ(m[1], truth.address) << "the address dnsmasq logged";
  EXPECT_EQ(m[2], kDhcpServerAddress) << "dnsmasq's address";
  EXPECT_EQ(m[3], "0.0.0.0") << "no relay on one segment";
  EXPECT_NE(reports[0].body.find("&dhcp.offer=y&dhcp.optsreq=1+3+6+15&dhcp.optsrecvd=" +
                                 Field(result, "optrec") + "&"),
            std::string::npos);

  // Once more through zorvi-page, a program of its own in the client namespace.
  const CommandResult page =
      RunCommand(InNamespace(segment_->client_ns(),
                             {ZORVI_PAGE_BINARY, "dhcp", "--agent",
                              "ws://127.0.0.1:" + std::to_string(agent_->plain_port()), "--server",
                              server_text_, "--options", "1,3,6,15", "--retries", "1", "--wait",
                              "3", "--json", "--no-progress"}),
                 60000);
  ASSERT_EQ(page.exit_code, 0) << page.err << page.out;
  const nlohmann::json j = nlohmann::json::parse(page.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << page.out;
  const DnsmasqOffer second = LastOffer(DnsmasqLog());
  EXPECT_EQ(j["offer"], true);
  EXPECT_EQ(j["offered_address"], second.address);
  EXPECT_EQ(j["server_address"], kDhcpServerAddress);
  EXPECT_EQ(j["requested"]["codes"], nlohmann::json({1, 3, 6, 15}));
  EXPECT_EQ(j["offered_options"]["codes"], nlohmann::json(second.sent));
  EXPECT_EQ(j["report"]["id"], server_->store().Reports().back().id);
}

TEST_F(DhcpPeersTest, ASnoopingSegmentAndAnOfferWithPadsOverloadAndNoSiaddr) {
  constexpr uint32_t kOffered = 0x0A58004D;  // 10.88.0.77
  SnoopingDhcpResponder responder(segment_->server_ns(), "d0", ParseAddress(kDhcpServerAddress),
                                  kOffered);
  ASSERT_TRUE(responder.ready()) << responder.error();
  const CommandResult link =
      RunCommand({"ip", "-n", segment_->client_ns(), "link", "show", "c0"}, 10000);
  std::smatch mac;
  static const std::regex ether(R"(link/ether ([0-9a-f:]{17}))");
  ASSERT_TRUE(std::regex_search(link.out, mac, ether)) << link.out;

  const V got = Run("&options=1+3+15&retry=1&timeo=2");
  const std::vector<std::string> truth = responder.Log();
  std::printf("[peers] dhcp snooping responder's log:\n");
  for (const std::string& line : truth) std::printf("    %s\n", line.c_str());
  const V steps = Steps(got);
  ASSERT_EQ(steps.size(), 5u) << ::testing::PrintToString(steps);
  ASSERT_TRUE(StartsWith(steps[2], kResultHeader)) << steps[2];
  const std::string result = steps[2].substr(std::string(kResultHeader).size());
  std::printf("[peers] dhcp: agent %s\n", result.c_str());

  ASSERT_FALSE(truth.empty()) << "the DISCOVER reached the responder";
  EXPECT_NE(truth[0].find(" from " + mac.str(1) + " chaddr " + mac.str(1) + ": DHCPOFFER"),
            std::string::npos)
      << "the DISCOVER carried c0's hardware address: " << truth[0];
  EXPECT_EQ(responder.offers(), 1) << "one DISCOVER, one offer";
  EXPECT_EQ(Field(result, "ip"), "1") << result;
  EXPECT_EQ(Field(result, "optreq"), "1+3+15");
  EXPECT_EQ(Field(result, "optrec"), responder.offer().codes)
      << "every option, the file field's too, and no pad";
  const std::string audit = AuditOf(got);
  EXPECT_NE(audit.find("Offer: address 10.88.0.77, server " + std::string(kDhcpServerAddress) +
                       ", relay 0.0.0.0\n"),
            std::string::npos)
      << "the server is option 54's when siaddr is 0:\n"
      << audit;
  EXPECT_NE(audit.find("DHCP client hardware address " + mac.str(1) + " (c0)\n"), std::string::npos)
      << audit;
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body.rfind("plugin=dhcp&src=act&ip=127.0.0.1&", 0), 0u)
      << "the report's ip= is the address the report server sees";
}

TEST_F(DhcpPeersTest, NoServerMeansThePagesAttemptsAndWaits) {
  // A socket on the server port counts what reaches the segment, and answers nothing.
  std::unique_ptr<testing::FakeDhcpServer> silent;
  std::string error;
  std::thread([&] {
    ThreadInNamespace there;
    if (!there.Enter(segment_->server_ns(), &error)) return;
    silent = std::make_unique<testing::FakeDhcpServer>(nullptr, INADDR_ANY, 67);
  }).join();
  ASSERT_TRUE(silent) << error;

  const auto start = std::chrono::steady_clock::now();
  const V got = Run("&options=1+3&retry=1&timeo=1");
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  const auto discovers = silent->Received();
  ASSERT_EQ(discovers.size(), 2u) << "retry 1: two DISCOVERs";
  const long gap = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(discovers[1].at - discovers[0].at)
          .count());
  EXPECT_GE(gap, 950);
  EXPECT_LT(gap, 1700);
  EXPECT_GE(ms, 1950);
  EXPECT_LT(ms, 6000);
  EXPECT_EQ(discovers[0].from_port, 68);
  EXPECT_EQ(discovers[0].bytes[10], 0x80) << "the broadcast flag";
  EXPECT_EQ(testing::RequestedCodesOf(discovers[0].bytes), (testing::Bytes{1, 3}));

  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  const V steps = Steps(got);
  ASSERT_EQ(steps.size(), 5u) << ::testing::PrintToString(steps);
  EXPECT_EQ(steps[2], std::string(kResultHeader) + "&ip=0&optreq=1+3&optrec=");
  EXPECT_EQ(steps[4], "%%020100012001020000&repid=" + std::to_string(reports[0].id));
  EXPECT_NE(AuditOf(got).find("\nDHCP server not detected\n"), std::string::npos);
  EXPECT_NE(reports[0].body.find("&dhcp.offer=n&dhcp.optsreq=1+3&dhcp.optsrecvd=&"),
            std::string::npos);
}

TEST_F(DhcpPeersTest, PortSixtyEightHeldMeansTheErrorReport) {
  StartDnsmasq();
  // Bound without SO_REUSEADDR in the client namespace: the agent's bind fails, root or not.
  platform::UniqueFd holder(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(68);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

  const V got = Run("&options=1+3&timeo=1");
  const auto reports = server_->store().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].plugin, "error");
  EXPECT_NE(reports[0].body.find("&testto=DHCPServer&error.source=Varnaquil&error.type=Plugin"
                                 "&error.id=dhcp&error.code=1114114&error.desc=DHCP: Failed to "
                                 "bind to DHCP client port. Another program holds it"),
            std::string::npos);
  EXPECT_EQ(
      Steps(got),
      (V{kStart, kSocketError, kProgressDone,
         std::string(kResultHeader) + "&ip=0&optreq=1+3&optrec=", std::string(kAuditHeader) + "...",
         "%%020100012001020000&repid=" + std::to_string(reports[0].id)}));
  EXPECT_NE(AuditOf(got).find("\nFailed to bind to local port/interface: Error 98\n"
                              "The DHCP client port 68 is in use by another program\n"),
            std::string::npos);
  EXPECT_EQ(DnsmasqLog().find("DHCPDISCOVER"), std::string::npos) << "nothing was sent";
}

// A machine with no route for the limited broadcast cannot send its DISCOVER: the test ends
// at once without an offer ("Send failed"), and the report says so.
TEST_F(DhcpPeersTest, WithoutARouteTheSendFails) {
  StartDnsmasq();
  ASSERT_EQ(RunCommand({"ip", "-n", segment_->client_ns(), "route", "del", "255.255.255.255/32",
                        "dev", "c0"},
                       10000)
                .exit_code,
            0);
  const auto start = std::chrono::steady_clock::now();
  const V got = Run("&options=1&retry=2&timeo=5");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "no attempt waits after a failed send";
  const V steps = Steps(got);
  ASSERT_EQ(steps.size(), 5u) << ::testing::PrintToString(steps);
  EXPECT_EQ(steps[2], std::string(kResultHeader) + "&ip=0&optreq=1&optrec=");
  const std::string audit = AuditOf(got);
  EXPECT_NE(audit.find("Send failed: Error 101\n\nDHCP server not detected\n"), std::string::npos)
      << audit;
  EXPECT_EQ(audit.find("DHCP discover sent"), std::string::npos);
  EXPECT_EQ(DnsmasqLog().find("DHCPDISCOVER"), std::string::npos);
  EXPECT_EQ(server_->store().Reports().at(0).plugin, "dhcp");
}

// What a Linux user meets: the agent runs as an ordinary user, whom port 68 is refused
// (EACCES); zorvi-page says how to grant the capability, and once the installed binary has it
// (setcap, as the README says) the same user's agent gets dnsmasq's offer.
TEST_F(DhcpPeersTest, AnOrdinaryUserNeedsTheCapabilityTheHintNames) {
  if (FindProgram("setpriv").empty() || FindProgram("setcap").empty()) {
    GTEST_SKIP() << "setpriv (util-linux) or setcap (libcap2-bin) is not installed";
  }
  StartDnsmasq();
  namespace fs = std::filesystem;
  const std::string binary = dir_.File("zorvi");
  const std::string agent_dir = dir_.File("agent");
  fs::copy_file(ZORVI_BINARY, binary);
  fs::create_directories(agent_dir);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions(agent_dir, fs::perms::all);
  const int port = e2e::FreePortPair();
  const auto run_page = [&] {
    return RunCommand(
        InNamespace(segment_->client_ns(),
                    {ZORVI_PAGE_BINARY, "dhcp", "--agent", "ws://127.0.0.1:" + std::to_string(port),
                     "--server", server_text_, "--options", "1,3", "--retries", "0", "--wait", "3",
                     "--json", "--no-progress"}),
        60000);
  };
  const auto start_agent = [&](BackgroundProcess* agent) {
    std::string error;
    ASSERT_TRUE(agent->Start(
        InNamespace(segment_->client_ns(), {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", binary, "-p" + std::to_string(port)}),
        dir_.File("agent.out"), dir_.File("agent.err"),
        {{"ZORVI_PROGRAM_DIR", agent_dir},
         {"ZORVI_LOCK_FILE", agent_dir + "/zorvi.lock"},
         {"DISPLAY", ""}},
        &error))
        << error;
    ASSERT_TRUE(WaitForListener(segment_->client_ns(), port, 10000))
        << agent->out() << agent->err();
  };

  {
    BackgroundProcess agent;
    start_agent(&agent);
    const CommandResult page = run_page();
    agent.Stop(SIGTERM, 5000);
    EXPECT_EQ(page.exit_code, 5) << page.err << page.out;
    EXPECT_NE(page.err.find("sudo setcap 'cap_net_bind_service=+ep'"), std::string::npos)
        << page.err;
    const nlohmann::json j = nlohmann::json::parse(page.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << page.out;
    EXPECT_EQ(j["bind_failed"], true);
    EXPECT_NE(j.value("audit", "").find("\nFailed to bind to local port/interface: Error 13\n"),
              std::string::npos)
        << j.value("audit", "");
    EXPECT_EQ(server_->store().Reports().back().plugin, "error");
  }

  const CommandResult setcap = RunCommand({"setcap", "cap_net_bind_service=+ep", binary}, 10000);
  if (setcap.exit_code != 0) {
    GTEST_SKIP() << "this file system keeps no file capabilities: " << setcap.err;
  }
  BackgroundProcess agent;
  start_agent(&agent);
  const CommandResult page = run_page();
  agent.Stop(SIGTERM, 5000);
  EXPECT_EQ(page.exit_code, 0) << page.err << page.out;
  const nlohmann::json j = nlohmann::json::parse(page.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << page.out;
  EXPECT_EQ(j["offer"], true);
  EXPECT_EQ(j["offered_address"], LastOffer(DnsmasqLog()).address);
}

}  // namespace
}  // namespace zorvi::peers
