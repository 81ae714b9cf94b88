/*
 * Reads the capacity test's page parameters with ReadNumber. Each parameter has a default text and
 * bounds, and the first refused key ends the read. Values are then converted into the units the
 * wrapper uses. The other functions format the audit header and the progress fields of each cycle.
 */
#include "agent/wrappers/capacity_params.h"

#include <climits>
#include <cstdio>
#include <optional>

#include "agent/page_message.h"
#include "agent/wrappers/param_number.h"

namespace zorvi::agent::wrappers {
namespace {

// Fixed(2.5, 2) gives "2.50", and a precision of 0 rounds to a whole number.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

}  // namespace

bool ReadCapacityParams(std::string_view m, CapacityParams* p, std::string* bad_key) {
  int32_t initial_down = 0, initial_up = 0, significant = 0, no_loss = 0;
  // The chain stops at the first refused key, and only that key is reported. Keys read before it
  // may already be stored in *p.
  if (!ReadNumber(m, "udppacketsize", "1000", kMinPacketSize, kMaxPacketSize, &p->packet_size,
                  bad_key) ||
      !ReadNumber(m, "udpinitialbandwidth", "1500", 1, kMaxRateKilobytes, &initial_down, bad_key) ||
      !ReadNumber(m, "udpinitialubandwidth", "1500", 1, kMaxRateKilobytes, &initial_up, bad_key) ||
      !ReadNumber(m, "udpmaxbandwidth", "6000", 0, kMaxRateKilobytes, &p->max_down_rate, bad_key) ||
      !ReadNumber(m, "udpmaxubandwidth", "6000", 0, kMaxRateKilobytes, &p->max_up_rate, bad_key) ||
      !ReadNumber(m, "confirmations", "2", 1, kMaxConfirmations, &p->confirmations, bad_key) ||
      !ReadNumber(m, "losswait", "1000", 0, kMaxLossWaitMs, &p->loss_wait_ms, bad_key) ||
      !ReadNumber(m, "significantloss", "5", 0, kMaxLossPercent, &significant, bad_key) ||
      !ReadNumber(m, "noloss", "1", 0, kMaxLossPercent, &no_loss, bad_key) ||
      !ReadNumber(m, "testid", "-7", INT32_MIN, INT32_MAX, &p->test_spec_id, bad_key) ||
      !ReadNumber(m, "groupid", "-1", INT32_MIN, INT32_MAX, &p->group_id, bad_key)) {
    return false;
  }
  // Kilobytes per second times 8 gives kilobits: the default 1500 becomes 12000. The largest
  // value, 1000000, gives 8000000, which fits int32.
  p->initial_down_kbps = initial_down * 8;
  p->initial_up_kbps = initial_up * 8;
  // Percent times 100: the default 5 becomes 500, and the maximum 100 becomes 10000.
  p->significant_loss = significant * 100;
  p->no_loss = no_loss * 100;
  // A noloss of 0 becomes 10, so this threshold is never zero.
  if (p->no_loss == 0) p->no_loss = 10;
  // Only the exact text "yes" enables a direction; "Yes" or "1" turns it off.
  p->do_download = GetParam(m, "dodownload", "yes") == "yes";
  p->do_upload = GetParam(m, "doupload", "yes") == "yes";
  return true;
}

std::string CapacityAuditHeader(int version_number) {
  return "\nCapacity Test Audit\n"
         "----------------\n"
         "Zorvi Version: " +
         std::to_string(version_number) +
         "\n"
         "----------------\n\n";
}

// Loss arrives in hundredths of a percent, so 250 prints as "2.50". Packets per second is bits per
// second over packet_size × 8: 8000000 bps with 1000-byte packets gives 1000.
std::string CapacityCycleFields(int32_t count, int64_t attempted_bps, int64_t measured_bps,
                                int32_t loss, int32_t packet_size) {
  const double bits_per_packet = static_cast<double>(packet_size) * 8.0;
  return "&tc=" + std::to_string(count) + "&tbw=" + std::to_string(attempted_bps) +
         "&abw=" + std::to_string(measured_bps) + "&ls=" + Fixed(loss / 100.0, 2) +
         "&tpktps=" + Fixed(static_cast<double>(attempted_bps) / bits_per_packet, 0) +
         "&apktps=" + Fixed(static_cast<double>(measured_bps) / bits_per_packet, 0);
}

}  // namespace zorvi::agent::wrappers
