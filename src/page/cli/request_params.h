// The page parameters of a test request, built from zorvi-page's choices the way a test page
// writes them ("testtype=speed&testto=...&testtime=..."), for every kind of test the agent runs.
//
// Only the choices that were made are written; the agent applies its own defaults to the rest.
// Raw pairs (--param) come last: a raw key that is already present replaces that value in
// place, because the agent reads the first occurrence of a key. Values may not hold "&" or ","
// (the agent's reader stops at either) nor control characters.
//
// Thread safety: pure functions. Failures: CheckParamValue / ParseRawParam say what is wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page/cli/capacity_request.h"
#include "page/cli/dhcp_request.h"
#include "page/cli/route_request.h"
#include "page/cli/speed_result.h"
#include "page/cli/voip_request.h"

namespace zorvi::pagecli {

// The seven kinds of test, in the order zorvi-page lists them.
enum class TestKind { kSpeed, kEfficiency, kCapacity, kVoip, kFirewall, kRoute, kDhcp };
inline constexpr TestKind kTestKinds[] = {
    TestKind::kSpeed,    TestKind::kEfficiency, TestKind::kCapacity, TestKind::kVoip,
    TestKind::kFirewall, TestKind::kRoute,      TestKind::kDhcp};
enum class DirectionChoice { kBoth, kDownload, kUpload };

using ParamList = std::vector<std::pair<std::string, std::string>>;

// The kind's "testtype", which is also its zorvi-page command: "speed", "efficiency",
// "capacity", "voip", "firewall", "route", "dhcp".
std::string_view TestTypeName(TestKind kind);

struct TestOptions {
  TestKind kind = TestKind::kSpeed;
  std::string server;  // testto

  // Speed and efficiency.
  std::optional<int> duration_ms;  // testtime
  // Fixed sessions (speed: displayspeed=end with numsockets/numusockets; efficiency:
  // numsockets, numusockets only for its audit). Empty: the agent's application mode.
  std::optional<int> down_sessions;
  std::optional<int> up_sessions;
  std::optional<std::string> transport;      // downtype and uptype: "socket" or "http"
  std::optional<DirectionChoice> direction;  // dodownload / doupload (speed, capacity)
  std::optional<int> rtt_before;             // rttnumtests1
  std::optional<int> rtt_after;              // rttnumtests2 (and rttnumtests for speed)
  std::optional<int> recv_buffer;            // recbuff
  std::optional<int> send_buffer;            // sendbuff
  std::optional<std::string> final_report;   // finalreport (efficiency)

  CapacityOptions capacity;  // the capacity test's own parameters
  VoipOptions voip;          // the VoIP test's
  RouteOptions route;        // the route test's
  std::string test_ports;    // the firewall test's "testports" (firewall_request.h)
  DhcpOptions dhcp;          // the DHCP test's

  // Every kind.
  std::optional<int> group_id;     // groupid
  std::optional<int> test_id;      // testid
  std::optional<std::string> sid;  // sid
  ParamList raw;                   // --param, in order
};

// The parameters in the order a page writes them: testtype, testto, the kind's choices, the
// report's group id, test id and session id (the firewall page writes its port list after
// them), then the raw pairs.
ParamList BuildTestParams(const TestOptions& options);

// "!!" type 12 request whose whole text carries the parameters.
std::string BuildTestRequest(const ParamList& params);

// The value of key as the agent reads it from the request, or the default.
std::string ParamValue(const ParamList& params, std::string_view key,
                       std::string_view default_value);

// The directions the agent runs for these parameters, in its order, one result message each:
// the speed and capacity tests run the download, then the upload, unless exactly one of
// dodownload and doupload is "yes"; the efficiency test runs a download. The other kinds send
// results that are not per direction: none.
std::vector<Direction> ExpectedDirections(TestKind kind, const ParamList& params);

// A time limit for the whole run from the request's parameters, each kind by its own rule.
// Speed and efficiency: the agent's test time per direction (8000 ms when not given) twice
// over, for the RTT tests, the session estimate and the server's set-up, plus a fixed
// allowance for connecting and posting the report.
int DefaultTimeoutMs(TestKind kind, const ParamList& params);

// Empty when value can be written into a request; otherwise what is wrong with it.
std::optional<std::string> CheckParamValue(std::string_view value);

// "key=value" (the value may be empty) into a pair; empty with *error set when the key is
// empty or either part cannot be written into a request.
std::optional<std::pair<std::string, std::string>> ParseRawParam(std::string_view text,
                                                                 std::string* error);

}  // namespace zorvi::pagecli
