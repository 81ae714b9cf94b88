/*
 * Builds the ordered key=value list for a test request from TestOptions, turns it into a type 12
 * page request, and works out from such a list which directions the agent will run and how long to
 * wait. Set keeps the first position of a key and replaces its value, so later writes, including
 * raw pairs, override in place. ParamValue reads values through the agent's own joined-string
 * search, so ExpectedDirections and DefaultTimeoutMs see what the agent sees. CheckParamValue and
 * ParseRawParam validate --param text before it is added.
 */
#include "page/cli/request_params.h"

#include <algorithm>
#include <cstdint>

#include "page/cli/firewall_request.h"
#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

// Used when testtime is absent, not a number, or not positive.
constexpr int kAgentDefaultTestTimeMs = 8000;
constexpr int kFixedAllowanceMs = 30000;
// 24 hours, 86,400,000 ms; both the test time and the total are capped at this.
constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;

// Linear search: an existing key keeps its position and gets the new value; a new key is appended
// at the end.
void Set(ParamList* params, std::string key, std::string value) {
  auto it =
      std::find_if(params->begin(), params->end(), [&](const auto& p) { return p.first == key; });
  if (it != params->end()) {
    it->second = std::move(value);
  } else {
    params->emplace_back(std::move(key), std::move(value));
  }
}

// An unset option writes nothing, leaving the agent's default in effect.
void SetNumber(ParamList* params, std::string key, const std::optional<int>& value) {
  if (value) Set(params, std::move(key), std::to_string(*value));
}

void SetAll(ParamList* params, const ParamList& pairs) {
  for (const auto& [key, value] : pairs) Set(params, key, value);
}

// The speed, efficiency and capacity tests' shared choices.
void SetTransfer(const TestOptions& o, ParamList* p) {
  const bool speed = o.kind == TestKind::kSpeed;
  SetNumber(p, "testtime", o.duration_ms);
  // Session counts are written only when down_sessions is set; the upload count falls back to it,
  // so 6 gives numsockets=6 and numusockets=6.
  if (o.down_sessions) {
    // Any mode but "app" fixes the session counts; "end" is the word the agent's audit explains.
    if (speed) Set(p, "displayspeed", "end");
    SetNumber(p, "numsockets", o.down_sessions);
    SetNumber(p, "numusockets", o.up_sessions ? o.up_sessions : o.down_sessions);
  }
  if (o.transport) {
    Set(p, "downtype", *o.transport);
    Set(p, "uptype", *o.transport);
  }
  // Efficiency ignores direction; for the other kinds kBoth writes "yes" for both keys.
  if (o.kind != TestKind::kEfficiency && o.direction) {
    const bool down = *o.direction != DirectionChoice::kUpload;
    const bool up = *o.direction != DirectionChoice::kDownload;
    Set(p, "dodownload", down ? "yes" : "no");
    Set(p, "doupload", up ? "yes" : "no");
  }
  SetNumber(p, "rttnumtests1", o.rtt_before);
  SetNumber(p, "rttnumtests2", o.rtt_after);
  // Speed writes rtt_after twice, as rttnumtests2 and rttnumtests.
  if (speed) SetNumber(p, "rttnumtests", o.rtt_after);
  SetNumber(p, "recbuff", o.recv_buffer);
  SetNumber(p, "sendbuff", o.send_buffer);
  // finalreport is written only for efficiency and capacity; speed drops it.
  if (!speed && o.final_report) Set(p, "finalreport", *o.final_report);
}

}  // namespace

std::string_view TestTypeName(TestKind kind) {
  switch (kind) {
    case TestKind::kSpeed:
      return "speed";
    case TestKind::kEfficiency:
      return "efficiency";
    case TestKind::kCapacity:
      return "capacity";
    case TestKind::kVoip:
      return "voip";
    case TestKind::kFirewall:
      return "firewall";
    case TestKind::kRoute:
      return "route";
    case TestKind::kDhcp:
      return "dhcp";
  }
  // Reached only for a value outside the enumerators.
  return "speed";
}

ParamList BuildTestParams(const TestOptions& o) {
  ParamList p;
  // testtype and testto are always the first two pairs.
  Set(&p, "testtype", std::string(TestTypeName(o.kind)));
  Set(&p, "testto", o.server);
  switch (o.kind) {
    case TestKind::kCapacity:
      // The capacity test's own pairs go first; SetTransfer then overrides any shared key in
      // place.
      SetAll(&p, CapacityTestParams(o.capacity));
      SetTransfer(o, &p);
      break;
    case TestKind::kSpeed:
    case TestKind::kEfficiency:
      SetTransfer(o, &p);
      break;
    case TestKind::kVoip:
      SetAll(&p, VoipTestParams(o.voip));
      break;
    case TestKind::kRoute:
      SetAll(&p, RouteTestParams(o.route));
      break;
    case TestKind::kDhcp:
      SetAll(&p, DhcpTestParams(o.dhcp));
      break;
    case TestKind::kFirewall:
      break;
  }
  SetNumber(&p, "groupid", o.group_id);
  SetNumber(&p, "testid", o.test_id);
  if (o.sid) Set(&p, "sid", *o.sid);
  if (o.kind == TestKind::kFirewall) Set(&p, "testports", o.test_ports);
  // The raw pairs come last, so they override built values in place or add new keys.
  SetAll(&p, o.raw);
  return p;
}

std::string BuildTestRequest(const ParamList& params) {
  // Gives an empty string when page::BuildPageRequest produces no request.
  return page::BuildPageRequest(12, 0, page::JoinParams(params)).value_or("");
}

std::string ParamValue(const ParamList& params, std::string_view key,
                       std::string_view default_value) {
  // The agent's own reading (a plain search for "key="), so that odd raw keys count as they do
  // there.
  return page::GetParam(page::JoinParams(params), key, default_value);
}

std::vector<Direction> ExpectedDirections(TestKind kind, const ParamList& params) {
  // Efficiency always runs a download, whatever dodownload says.
  if (kind == TestKind::kEfficiency) return {Direction::kDownload};
  if (kind != TestKind::kSpeed && kind != TestKind::kCapacity) return {};
  // Any value other than "yes" counts as no; when both are no, the last return runs both
  // directions.
  const bool down = ParamValue(params, "dodownload", "yes") == "yes";
  const bool up = ParamValue(params, "doupload", "yes") == "yes";
  if (down && !up) return {Direction::kDownload};
  if (up && !down) return {Direction::kUpload};
  return {Direction::kDownload, Direction::kUpload};
}

int DefaultTimeoutMs(TestKind kind, const ParamList& params) {
  switch (kind) {
    case TestKind::kCapacity:
      // losswait and confirmations fall back to 1000 and 2 when absent or unparsable.
      return CapacityTimeoutMs(
          ExpectedDirections(kind, params).size(),
          static_cast<int>(ParseInteger(ParamValue(params, "losswait", "1000")).value_or(1000)),
          static_cast<int>(ParseInteger(ParamValue(params, "confirmations", "2")).value_or(2)));
    case TestKind::kVoip:
      return VoipTimeoutMs(ParamValue(params, "simulationseconds", ""));
    case TestKind::kFirewall:
      return FirewallTimeoutMs(ParamValue(params, "testports", ""));
    case TestKind::kRoute:
      return RouteTimeoutMs(params);
    case TestKind::kDhcp:
      return DefaultDhcpTimeoutMs(params);
    case TestKind::kSpeed:
    case TestKind::kEfficiency:
      break;
  }
  int64_t test_time = kAgentDefaultTestTimeMs;
  // A junk or non-positive testtime keeps 8000; a large one is capped at 24 h.
  if (std::optional<int64_t> v = ParseInteger(ParamValue(params, "testtime", "")); v && *v > 0) {
    test_time = std::min<int64_t>(*v, kMaxTimeoutMs);
  }
  const auto directions = static_cast<int64_t>(ExpectedDirections(kind, params).size());
  // Two passes per direction plus the fixed allowance: the defaults give 30000 + 2*2*8000 = 62000
  // ms, and testtime=600000 gives 2,430,000 ms.
  const int64_t total = kFixedAllowanceMs + directions * 2 * test_time;
  return static_cast<int>(std::min<int64_t>(total, kMaxTimeoutMs));
}

std::optional<std::string> CheckParamValue(std::string_view value) {
  for (char c : value) {
    // Reports only the first offending character found.
    if (c == '&' || c == ',') return std::string("may not contain '") + c + "'";
    // Rejects bytes below 0x20 and DEL; after the unsigned cast, bytes of 0x80 and above pass.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::string("may not contain control characters");
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> ParseRawParam(std::string_view text,
                                                                 std::string* error) {
  const size_t eq = text.find('=');
  // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; an empty key or a missing
  // '=' is rejected.
  if (eq == std::string_view::npos || eq == 0) {
    *error = "expected key=value, got '" + std::string(text) + "'";
    return std::nullopt;
  }
  std::string key(text.substr(0, eq));
  std::string value(text.substr(eq + 1));
  if (std::optional<std::string> bad = CheckParamValue(key)) {
    *error = "key '" + key + "' " + *bad;
    return std::nullopt;
  }
  if (std::optional<std::string> bad = CheckParamValue(value)) {
    *error = "value of " + key + " " + *bad;
    return std::nullopt;
  }
  return std::make_pair(std::move(key), std::move(value));
}

}  // namespace zorvi::pagecli
