// The capacity test's page parameters as zorvi-page writes them, and what it reads back: the
// cycle fields of the agent's progress messages and the capacity figures of its results.
//
// Parameters (only the choices made are written; the agent applies its defaults to the rest):
// udppacketsize, udpinitialbandwidth / udpinitialubandwidth and udpmaxbandwidth /
// udpmaxubandwidth (kilobytes per second), confirmations, losswait (ms), significantloss and
// noloss (whole per cent).
//
// Thread safety: pure functions. Failures: a progress text without cycle fields gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page/cli/speed_result.h"

namespace zorvi::pagecli {

struct CapacityOptions {
  std::optional<int> packet_size;
  std::optional<int> initial_down_kbytes;
  std::optional<int> initial_up_kbytes;
  std::optional<int> max_down_kbytes;
  std::optional<int> max_up_kbytes;
  std::optional<int> confirmations;
  std::optional<int> loss_wait_ms;
  std::optional<int> significant_loss_percent;
  std::optional<int> no_loss_percent;
};

// The pairs to write after testtype and testto, in the order a page writes them.
std::vector<std::pair<std::string, std::string>> CapacityTestParams(const CapacityOptions& o);

// A time limit for a whole capacity run: the searches run streams of 2 s (plus the pause
// after a lossy one) until they settle, then a final stream of 4 s, per direction.
int CapacityTimeoutMs(size_t directions, int loss_wait_ms, int confirmations);

// One finished stream as the progress message tells it ("&tc=&tbw=&abw=&ls=...&d=").
struct CapacityCycle {
  Direction direction = Direction::kDownload;
  int64_t count = 0;          // tc: streams of the direction so far
  int64_t attempted_bps = 0;  // tbw
  int64_t achieved_bps = -1;  // abw; -1 when nothing was measured
  double loss_percent = 0;    // ls
};
// text: field 2 of a progress message. Empty without the cycle fields.
std::optional<CapacityCycle> ParseCapacityCycle(std::string_view text);

// The live line: "cycle 3  download  attempted 12.00 Mbit/s  achieved 11.52 Mbit/s  loss
// 2.50 %" (achieved "-" when nothing was measured).
std::string FormatCapacityCycle(const CapacityCycle& c);

// pps and fps of a result text, which the common parser keeps among its extra keys.
std::optional<int64_t> ExtraNumber(const DirectionResult& r, std::string_view key);
// The text of an extra key ("" when it did not come).
std::string ExtraValue(const DirectionResult& r, std::string_view key);

}  // namespace zorvi::pagecli
