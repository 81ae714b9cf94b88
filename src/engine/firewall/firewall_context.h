// The firewall test's context and port ranges, shared by the files of the firewall engine.
//
// Who writes what: the settings (servers, ranges, sid, ids, proxy) are set by the owner thread
// before the start; while the worker runs it alone writes the ranges' results, counts, lists
// and the test id, and the owner only reads the atomics (status, totals, report ids). The
// results are read by the owner once the status is final.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_handle.h"
#include "engine/firewall/firewall_engine.h"
#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

// One block of ports, as added. Results exist only for the ports the test may probe (those of
// first_port..last_port within 1-65535): probe_first..probe_last.
struct FirewallRange {
  // Settings.
  int32_t first_port = 0;  // inclusive bounds, first ≤ last
  int32_t last_port = 0;
  int32_t attempts = 0;  // probes per port, never negative
  int32_t protocol = 0;  // 0 TCP, 1 UDP
  int32_t timeout_ms = 0;
  int32_t timeout_check = 0;

  // Worker's.
  uint32_t token = 0;  // of the last open-port request
  bool allocated = false;
  // (port - probe_first) * attempts + k: -1 no answer, else the answer time in ms.
  std::vector<int32_t> results;
  // Per port (port - probe_first): 1 when the server would not open it (never probed: neither
  // open nor blocked).
  std::vector<uint8_t> not_opened;
  int32_t open_count = 0;
  int32_t blocked_count = 0;
  int32_t not_opened_count = 0;
  std::string blocked_list;
  bool has_blocked_list = false;
  std::atomic<int32_t> report_id{0};

  int32_t probe_first() const;
  int32_t probe_last() const;
  // Ports the test may probe (0 when none).
  int32_t probe_count() const;
  // The results of one port (attempts entries); port within probe_first..probe_last.
  const int32_t* PortResults(int32_t port) const;
  int32_t* PortResults(int32_t port);
  // Some attempt of the port answered.
  bool PortAnswered(int32_t port) const;
  // The server would not open the port (it was not probed).
  bool PortNotOpened(int32_t port) const;
  // What the range says of a port within it: 1 open, 0 probed without an answer, 2 not opened.
  int PortState(int32_t port) const;
};

struct FirewallContext : TestContext {
  static constexpr uint32_t kMagic = kFirewallMagic;
  bool HasResults() const { return true; }

  ServerConfig test_server;
  std::unique_ptr<ServerConfig> report_server;  // null: no reports
  std::string test_server_text;
  std::string report_server_text;
  std::vector<std::unique_ptr<FirewallRange>> ranges;
  std::atomic<int32_t> open_total{0};
  std::atomic<int32_t> blocked_total{0};
  std::atomic<int32_t> not_opened_total{0};
  uint32_t server_address = 0;  // host order, resolved at the start
  std::string server_address_text;
  std::string sid;
  int32_t test_spec_id = 0;
  std::atomic<int32_t> test_id{0};
  int32_t proxy = 0;
  int32_t check_grace_ms = 10000;
};

// The worker: probes every range and posts its report.
void RunFirewallWorker(FirewallContext& t);

}  // namespace zorvi::engine
