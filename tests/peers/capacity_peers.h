// What the capacity peer tests share: the routed path with plimsek-server (its capacity service
// on 9003) in-process in the server namespace and the agent with a page client in-process in the
// client namespace (a thread that entered a namespace starts each, so that every thread they
// start is born there), one capacity request at a time, and readers for what the page, the
// engine's audit, the stored report, the shaper and the impairment link's log say about it.
//
// Ownership: the fixture owns the path, the server, the agent and the iperf3 server; TearDown
// removes them. Thread safety: the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"
#include "tests/peers/dhcp_segment.h"
#include "tests/peers/link_log.h"
#include "tests/peers/link_rules.h"
#include "tests/peers/peer_process.h"
#include "tests/peers/routed_path.h"
#include "testserver/server.h"

namespace zorvi::peers {

inline constexpr uint16_t kCapacityHttpPort = 9000;
inline constexpr uint16_t kCapacityUdpPort = 9003;
inline constexpr int kCapacityIperfPort = 5201;
inline constexpr int kCapacityPayload = 1200;

// One stream of the run, from the report's detail series: attempted and measured bytes per
// second, loss in hundredths of a per cent. The last one is the final stream.
struct Cycle {
  int64_t attempted = 0;
  int64_t measured = 0;
  int32_t loss = 0;
};

// One capacity request, one direction.
struct CapacityRun {
  bool upload = false;
  double seconds = 0;
  std::vector<std::string> messages;
  std::string result;  // the direction's test-finished text ("&dir=…&bw=…"), "" when none
  std::string audit;
  std::vector<std::string> notices;
  int64_t page_report_id = -2;  // the &repid= the page got
  // The capacity report the server stored last (id 0 and an empty body when none).
  int64_t report_id = 0;
  std::string report;
  // From the page, the report and the audit.
  bool measured = false;
  double mbps = 0;              // the final capacity the page got
  std::vector<Cycle> cycles;    // the report's series
  int64_t final_attempted = 0;  // "Final test with bandwidth = …" / 8
  int32_t final_loss = -1;      // "Final reading: … loss=…%"
  // Datagrams the receiving namespace's UDP sockets dropped, and the shaper's drops, during the
  // run (-1 when unread).
  int64_t rcvbuf_errors = -1;
  int64_t shaper_drops = -1;
};

// The planned packets of a cycle: 2 s of the rate for a search stream, 4 s for the final one.
int64_t PlannedPackets(const Cycle& cycle, bool final_stream);
// Hundredths of a per cent, rounded as the engine and the server round.
int32_t LossHundredths(int64_t lost, int64_t total);
// "&key=" value of a page text or report body, or "" when absent.
std::string FieldOf(const std::string& text, const std::string& key);
std::vector<std::string> SplitList(const std::string& list);
size_t Occurrences(const std::string& text, const std::string& part);
std::string Fixed(double v, int decimals = 2);

// What the link did to each stream of a run: the rule's records cut into the streams the cycles
// planned, in order.
struct StreamOnLink {
  uint16_t agent_port = 0;
  int64_t packets = 0;
  int64_t lost = 0;
  int32_t loss = 0;
};
// False with the reason when the records do not add up to the planned streams, or a stream's
// packets came through more than one socket of the agent.
bool StreamsOnLink(const std::vector<LinkRecord>& rule_records, const std::vector<Cycle>& cycles,
                   bool upload, std::vector<StreamOnLink>* streams, std::string* problem);

// iperf3 -u on the same path, for the printout beside the agent's figures.
struct IperfRun {
  bool ok = false;
  double mbps = 0;  // received
  double loss = 0;  // per cent
  std::string line;
  std::string raw;
};

class CapacityPeersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs one direction with the page's parameters (after "testtype=capacity&testto=…"), and
  // reads the page, the audit and the report. shaped: the side the shaper's drops are read on.
  CapacityRun Run(bool upload, const std::string& params, const Toward* shaped = nullptr,
                  int timeout_ms = 180000);
  // Both directions in one request (the bad links): the messages and the report only.
  CapacityRun RunBoth(const std::string& params, int timeout_ms);
  // Stops the relay, so that its log is whole, and reads it.
  std::vector<LinkRecord> LinkLog();
  // iperf3 -u at mbps for 4 s on the same path (its server started on first use).
  IperfRun RunIperf(double mbps, bool upload);

  static constexpr char kStem[] = "zcapp";
  bool needs_relay_ = true;  // the impairment link's TUN device
  std::string prefix_;
  std::unique_ptr<RoutedPath> path_;
  std::unique_ptr<testserver::Server> server_;
  ThreadInNamespace in_client_;
  std::unique_ptr<e2e::RunningAgent> agent_;
  e2e::PageConnection page_;
  std::unique_ptr<BackgroundProcess> iperf_server_;
  testing::TempDir dir_;
};

}  // namespace zorvi::peers
