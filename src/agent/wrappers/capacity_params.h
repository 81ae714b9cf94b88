// The page parameters of the capacity test, read with their defaults and checked, and the
// texts the wrapper builds from the engine's figures (audit header, progress fields, result
// text).
//
// Numbers are decimal (leading blanks and a sign allowed, trailing text ignored). A value with
// no digits or outside its range is refused and the test does not run: the packet size, the
// rates and the waits decide what the agent sends and how long it waits, so each is bounded.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::agent::wrappers {

struct CapacityParams {
  int32_t packet_size = 1000;         // udppacketsize, bytes per datagram
  int32_t initial_down_kbps = 12000;  // udpinitialbandwidth (kilobytes per second) × 8
  int32_t initial_up_kbps = 12000;    // udpinitialubandwidth × 8
  int32_t max_down_rate = 6000;       // udpmaxbandwidth, kilobytes per second (0: no cap)
  int32_t max_up_rate = 6000;         // udpmaxubandwidth
  int32_t confirmations = 2;
  int32_t loss_wait_ms = 1000;     // losswait
  int32_t significant_loss = 500;  // significantloss (per cent) × 100
  int32_t no_loss = 100;           // noloss (per cent) × 100; 10 when that gives 0
  int32_t test_spec_id = -7;       // testid
  int32_t group_id = -1;           // groupid
  bool do_download = true;         // dodownload is exactly "yes"
  bool do_upload = true;           // doupload is exactly "yes"
};

// Bounds of the numeric parameters. The packet size must hold the protocol's whole header (46
// bytes) and fit the agent's receive limit (1990 bytes).
inline constexpr int32_t kMinPacketSize = 46;
inline constexpr int32_t kMaxPacketSize = 1990;
inline constexpr int32_t kMaxRateKilobytes = 1000000;  // 8 Gbit/s
inline constexpr int32_t kMaxConfirmations = 20;
inline constexpr int32_t kMaxLossWaitMs = 60000;
inline constexpr int32_t kMaxLossPercent = 100;

// False, with the offending key in *bad_key, when a value is refused.
bool ReadCapacityParams(std::string_view message, CapacityParams* params, std::string* bad_key);

// "\nCapacity Test Audit\n----------------\nZorvi Version: <n>\n----------------\n\n".
std::string CapacityAuditHeader(int version_number);

// The progress fields of a new cycle: "&tc=&tbw=&abw=&ls=&tpktps=&apktps=".
std::string CapacityCycleFields(int32_t count, int64_t attempted_bps, int64_t measured_bps,
                                int32_t loss, int32_t packet_size);

}  // namespace zorvi::agent::wrappers
