/*
 * Parses the route result text into a RouteResult. It reads the header keys before "&hopdata=",
 * then splits the hop data into ';'-separated rows of ','-separated fields. Malformed rows are
 * dropped one by one while the rest are kept.
 */
#include "page/cli/route_result.h"

#include "page/cli/speed_result.h"

namespace zorvi::pagecli {
namespace {

// Empty text gives no parts, and a trailing separator adds no empty part: "a;b;" gives "a", "b",
// while "a;;b" keeps the empty middle one.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// Uses the first occurrence of key and reads up to the next '&' or the end.
std::optional<std::string_view> Value(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  return rest.substr(0, rest.find('&'));
}

int Int(std::string_view text, int fallback) {
  const std::optional<int64_t> v = ParseInteger(text);
  return v && *v >= -1000000000 && *v <= 1000000000 ? static_cast<int>(*v) : fallback;
}

}  // namespace

std::optional<RouteResult> ParseRouteResult(std::string_view text) {
  if (!text.starts_with("bi=")) return std::nullopt;
  const size_t hopdata = text.find("&hopdata=");
  if (hopdata == std::string_view::npos) return std::nullopt;
  // Keys are looked up only in the part before the hop data, so text inside a row cannot match
  // them.
  const std::string_view head = text.substr(0, hopdata);
  RouteResult r;
  r.bidirectional = Value(head, "bi=").value_or("yes") != "no";
  r.direction = std::string(Value(head, "&dir=").value_or(""));
  r.address = std::string(Value(head, "&address=").value_or(""));
  r.pings_per_hop = Int(Value(head, "&pph=").value_or(""), 0);
  // 9 is the length of "&hopdata=".
  for (std::string_view row : Split(text.substr(hopdata + 9), ';')) {
    const std::vector<std::string_view> f = Split(row, ',');
    if (f.size() < 7) continue;
    const std::optional<int64_t> index = ParseInteger(f[0]);
    if (!index) continue;
    RouteHopInfo hop;
    hop.index = static_cast<int>(*index);
    hop.address = std::string(f[1]);
    hop.null_hop = f[2] == "1";
    // The row order is avg, max, min; a time that does not read stays -1.
    hop.avg_ms = Int(f[3], -1);
    hop.max_ms = Int(f[4], -1);
    hop.min_ms = Int(f[5], -1);
    hop.loss_percent = Int(f[6], 0);
    if (f.size() > 7) hop.name = std::string(f[7]);
    if (f.size() > 8) hop.nwho = std::string(f[8]);
    if (f.size() > 9) hop.geo = std::string(f[9]);
    r.hops.push_back(std::move(hop));
  }
  return r;
}

std::string DescribePhase(const RouteResult& result, bool server_trace) {
  if (server_trace) return "from the test server (" + result.address + ") back to this machine";
  return "from this machine to " + result.address;
}

}  // namespace zorvi::pagecli
