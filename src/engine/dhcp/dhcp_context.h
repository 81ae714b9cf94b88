// The DHCP test's context, shared by the files of the DHCP engine.
//
// Who writes what: the settings are written by the owner thread through the setters, before
// the test starts (the start hands them to the worker); the live values (progress, start time)
// are atomics the worker writes and the owner polls; the results are written by the worker and
// read by the owner only in a final status (the status store publishes them).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_handle.h"
#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

struct DhcpSettings {
  std::vector<uint8_t> requested_codes;
  std::string requested_text;  // from the first digit of the option text; empty: none
  int32_t attempts = 4;
  int32_t timeout_seconds = 4;
  ServerConfigPtr report_server;  // null: no report
  std::string sid;
  int32_t test_spec_id = 0;
  int32_t proxy = 0;
};

struct DhcpResults {
  bool offer_received = false;
  uint32_t offered_ip = 0;  // host order
  uint32_t server_ip = 0;
  uint32_t relay_ip = 0;
  std::string received_text;  // empty: no offer
  int32_t received_count = 0;
  bool port_in_use = false;  // the client port could not be bound: another socket holds it
  int32_t report_id = -1;    // the report's (or error report's) "pkzid"; -1: none
  int32_t group_id = 0;      // set by the owner, then the report answer's "testid"
  bool audit_held = false;
  std::string audit_text;  // the engine log as the test's report carried it
};

struct DhcpTestContext : TestContext {
  static constexpr uint32_t kMagic = kDhcpMagic;
  bool HasResults() const { return true; }

  DhcpSettings settings;
  DhcpResults results;
  std::atomic<uint32_t> start_time{0};
  std::atomic<int32_t> progress{0};
};

// The worker: discovery, then the report (or the error report), then the final status.
void RunDhcpWorker(DhcpTestContext& t);
// Opens the client socket and runs the discovery; 0, or -4 / -6 when the socket could not be
// had (logged). Fills the offer results and progress.
int RunDhcpDiscovery(DhcpTestContext& t);
// Posts the DHCP report to the report server; keeps the report id and group id.
void PostDhcpReport(DhcpTestContext& t);
// The report's first section: the header and the "dhcp." group.
std::string BuildDhcpReportHead(const DhcpSettings& settings, const DhcpResults& results,
                                int32_t group_id);

}  // namespace zorvi::engine
