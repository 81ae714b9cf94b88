/*
 * Writes the capacity test's page parameters from the options chosen, derives a time limit for the
 * run, and reads figures back from the agent's text. CapacityTestParams writes only the options
 * that hold a value. ParseCapacityCycle turns a progress field into a CapacityCycle, and
 * FormatCapacityCycle prints it with rates in Mbit/s. ExtraNumber and ExtraValue look up pps and
 * fps with a linear scan of the result's extra pairs; the first matching key wins.
 */
#include "page/cli/capacity_request.h"

#include <algorithm>
#include <cstdio>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

constexpr int64_t kFixedAllowanceMs = 30000;
// A search of a dozen 2 s streams with their pauses, as a settling search takes, per
// confirmation; the 4 s final stream and the upstream's result exchanges on top.
constexpr int64_t kSearchMs = int64_t{12} * 3000;
constexpr int64_t kFinalMs = 10000;
constexpr int64_t kMaxTimeoutMs = int64_t{24} * 60 * 60 * 1000;

std::string Mbps(int64_t bps) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(bps) / 1e6);
  return text;
}

}  // namespace

// The order of the add calls is the order of the parameters on the wire, which the tests compare
// as one exact string.
std::vector<std::pair<std::string, std::string>> CapacityTestParams(const CapacityOptions& o) {
  std::vector<std::pair<std::string, std::string>> p;
  const auto add = [&p](const char* key, const std::optional<int>& v) {
    if (v) p.emplace_back(key, std::to_string(*v));
  };
  add("udppacketsize", o.packet_size);
  add("udpinitialbandwidth", o.initial_down_kbytes);
  add("udpinitialubandwidth", o.initial_up_kbytes);
  add("udpmaxbandwidth", o.max_down_kbytes);
  add("udpmaxubandwidth", o.max_up_kbytes);
  add("confirmations", o.confirmations);
  add("losswait", o.loss_wait_ms);
  add("significantloss", o.significant_loss_percent);
  add("noloss", o.no_loss_percent);
  return p;
}

// Example with two directions, a 200 ms loss wait and 3 confirmations: per_search = 36000 + 800 =
// 36800, per_direction = 3 × 36800 + 10000 = 120400, total = 30000 + 2 × 120400 = 270800 ms. A
// negative loss wait counts as 0 and confirmations below 1 count as 1. The 24 h cap keeps the
// result inside int.
int CapacityTimeoutMs(size_t directions, int loss_wait_ms, int confirmations) {
  const int64_t per_search = kSearchMs + 4 * static_cast<int64_t>(std::max(0, loss_wait_ms));
  const int64_t per_direction = std::max(1, confirmations) * per_search + kFinalMs;
  return static_cast<int>(std::min<int64_t>(
      kFixedAllowanceMs + static_cast<int64_t>(directions) * per_direction, kMaxTimeoutMs));
}

// Unknown keys are ignored, and a repeated key keeps its last value. A non-numeric tc or tbw
// rejects the whole text, while a bad abw falls back to -1 and a bad ls to 0. Any d other than "u"
// leaves the direction as download.
std::optional<CapacityCycle> ParseCapacityCycle(std::string_view text) {
  CapacityCycle c;
  bool have_count = false, have_attempted = false;
  for (const auto& [key, value] : page::SplitParams(text)) {
    if (key == "tc") {
      const std::optional<int64_t> v = ParseInteger(value);
      if (!v) return std::nullopt;
      c.count = *v;
      have_count = true;
    } else if (key == "tbw") {
      const std::optional<int64_t> v = ParseInteger(value);
      if (!v) return std::nullopt;
      c.attempted_bps = *v;
      have_attempted = true;
    } else if (key == "abw") {
      c.achieved_bps = ParseInteger(value).value_or(-1);
    } else if (key == "ls") {
      c.loss_percent = ParseFraction(value).value_or(0);
    } else if (key == "d") {
      if (value == "u") c.direction = Direction::kUpload;
    }
  }
  if (!have_count || !have_attempted) return std::nullopt;
  return c;
}

// Mbps divides by 1e6 and prints two places, so 11520000 bps reads 11.52. A negative achieved rate
// prints "-".
std::string FormatCapacityCycle(const CapacityCycle& c) {
  char loss[32];
  std::snprintf(loss, sizeof(loss), "%.2f", c.loss_percent);
  return "cycle " + std::to_string(c.count) + "  " + std::string(DirectionName(c.direction)) +
         "  attempted " + Mbps(c.attempted_bps) + " Mbit/s  achieved " +
         (c.achieved_bps >= 0 ? Mbps(c.achieved_bps) + " Mbit/s" : std::string("-")) + "  loss " +
         loss + " %";
}

// Returns ParseInteger's result for the first pair whose key matches, and nothing when the key is
// absent.
std::optional<int64_t> ExtraNumber(const DirectionResult& r, std::string_view key) {
  for (const auto& [k, v] : r.extra) {
    if (k == key) return ParseInteger(v);
  }
  return std::nullopt;
}

// An absent key and a key with an empty value both give "".
std::string ExtraValue(const DirectionResult& r, std::string_view key) {
  for (const auto& [k, v] : r.extra) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace zorvi::pagecli
