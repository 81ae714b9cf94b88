/*
 * Turns a test server's trace answer into trace records. The reader gathers body pieces into
 * lines, descrambling octet pieces first, drops lines past the length limit and stops at the first
 * eof line, handing every other line to the caller's handler. ClassifyRouteLine sorts a line by
 * its prefix, and ApplyRouteLine splits a route line into fields and writes each hop into the
 * trace through ApplyHop.
 */
#include "engine/route/route_answer.h"

#include <algorithm>
#include <vector>

#include "base/decimal.h"
#include "engine/address.h"
#include "platform/byte_order.h"

namespace zorvi::engine {
namespace {

// Always returns at least one part: empty text gives one empty part and a trailing separator an
// empty last part ("a;b;" gives a, b and empty), so index 0 is always valid.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

int32_t NumberOr(std::string_view text, int32_t fallback) {
  return ParseDecimal<int32_t>(text).value_or(fallback);
}

// 0 doubles as no address: unreadable text gives 0, which the callers treat as absent.
uint32_t AddressOf(std::string_view text) {
  uint32_t network = 0;
  if (!ParseDottedAddress(text, &network)) return 0;
  return platform::NetworkToHost32(network);
}

std::string Bounded(std::string_view text) {
  return std::string(text.substr(0, kMaxRouteText));
}

// Only the text is lowered, and only ASCII A to Z, so the prefix must be lowercase; EOF and Eof
// both match eof.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

void ApplyHop(std::string_view field, RouteTrace* trace) {
  const std::vector<std::string_view> v = Split(field, ';');
  const std::optional<int32_t> read = ParseDecimal<int32_t>(v[0]);
  if (!read) return;
  int32_t number = *read;
  // Example: after hop 7, a number of 950 becomes hop 8.
  if (number >= 900) number = trace->server_hop_counter + 1;
  trace->server_hop_counter = number;
  // Out-of-range numbers still move the counter but fill no record.
  if (number < 1 || number > 255) return;
  // Records missing before this number are made fresh: with 2 records and hop 5, records 3, 4 and
  // 5 are added.
  while (trace->hops.size() < static_cast<size_t>(number)) {
    trace->hops.push_back(
        MakeHop(static_cast<int32_t>(trace->hops.size()) + 1, trace->pings_per_hop));
  }
  RouteHop& hop = trace->hops[static_cast<size_t>(number) - 1];
  const auto value = [&v](size_t i) { return i < v.size() ? v[i] : std::string_view(); };
  hop.from_server = true;
  hop.number = number;
  hop.address = AddressOf(value(1));
  hop.avg = NumberOr(value(2), -1);
  hop.min = NumberOr(value(3), -1);
  hop.max = NumberOr(value(4), -1);
  // Field 5 is skipped; a loss of 37 is kept as 370 and 150 caps at 1000, while 0 and -1 stay as
  // they are.
  const int32_t loss = NumberOr(value(6), -1);
  hop.loss = loss > 0 ? std::min(loss, 100) * 10 : loss;
  hop.name = Bounded(value(7));
  hop.nwho = Bounded(value(8));
  hop.geo = Bounded(value(9));
  if (hop.avg > 0 && hop.address != 0 && hop.address == trace->destination) {
    hop.flags |= kHopDestination;
  }
  trace->hop_count = std::max(trace->hop_count, number);
  trace->highest_hop = std::max(trace->highest_hop, number);
}

}  // namespace

void RouteAnswerReader::Reset() {
  descrambler_.Reset();
  line_.clear();
  skipping_ = false;
  ended_ = false;
}

// Once ended, later pieces are ignored and true comes back at once.
bool RouteAnswerReader::Feed(std::string_view piece, bool octet, const LineHandler& handle) {
  if (ended_) return true;
  if (octet) {
    std::string text;
    descrambler_.Feed(piece, &text);
    TakeText(text, handle);
  } else {
    TakeText(piece, handle);
  }
  return ended_;
}

void RouteAnswerReader::TakeText(std::string_view text, const LineHandler& handle) {
  while (!text.empty() && !ended_) {
    const size_t end = text.find('\n');
    const std::string_view part = text.substr(0, end);
    if (!skipping_) {
      // A line is dropped as soon as its collected length would pass the limit; the rest up to its
      // newline is skipped, and that line is never handed on.
      if (line_.size() + part.size() > kMaxRouteAnswerLine) {
        line_.clear();
        skipping_ = true;
      } else {
        line_.append(part);
      }
    }
    // With no newline, the partial line waits in line_ for the next piece.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The eof line itself is not handed on, and any text after it in this piece is ignored.
    if (StartsWithNoCase(line, "eof")) {
      ended_ = true;
    } else {
      handle(line);
    }
    line_.clear();
  }
}

// Only eof is matched case-blind; the three other prefixes must be lowercase.
RouteLineKind ClassifyRouteLine(std::string_view line, int32_t* value, std::string_view* rest) {
  if (StartsWithNoCase(line, "eof")) return RouteLineKind::kEof;
  constexpr std::string_view kDns = "dnstime=";
  constexpr std::string_view kPercent = "percent=";
  constexpr std::string_view kRoute = "route=";
  if (line.starts_with(kDns)) {
    *value = NumberOr(line.substr(kDns.size()), -1);
    return RouteLineKind::kDnsTime;
  }
  if (line.starts_with(kPercent)) {
    *value = NumberOr(line.substr(kPercent.size()), -1);
    return RouteLineKind::kPercent;
  }
  if (line.starts_with(kRoute)) {
    *rest = line.substr(kRoute.size());
    return RouteLineKind::kRoute;
  }
  return RouteLineKind::kOther;
}

void ApplyRouteLine(std::string_view fields, RouteTrace* trace) {
  const std::vector<std::string_view> f = Split(fields, ',');
  // An unreadable destination keeps the earlier one; field 3 is never read, and hops start at
  // field 4.
  if (const uint32_t destination = AddressOf(f[0]); destination != 0) {
    trace->destination = destination;
    trace->destination_text = IpToText(destination);
  }
  if (f.size() > 1) trace->entered_name = Bounded(f[1]);
  if (f.size() > 2 && f[2] != "-") {
    if (const uint32_t from = AddressOf(f[2]); from != 0) {
      trace->from = from;
      trace->from_text = IpToText(from);
    }
  }
  // Hop numbers of 900 and above count on from the line's previous hop.
  trace->server_hop_counter = 0;
  for (size_t i = 4; i < f.size(); ++i) ApplyHop(f[i], trace);
}

}  // namespace zorvi::engine
