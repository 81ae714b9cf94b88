/*
 * Reads the VoIP test's settings from a page message in a fixed key order, stopping at the first
 * value that cannot be used and naming its key in bad_key. After the numbers pass their ranges, it
 * checks the combined rate, derives the transport, SIP-step and jitter-mode flags from text keys,
 * and finally computes the total packet count the page will expect.
 */
#include "agent/wrappers/voip_params.h"

#include <climits>

#include "agent/page_message.h"
#include "agent/wrappers/param_number.h"

namespace zorvi::agent::wrappers {

bool ReadVoipParams(std::string_view m, VoipParams* p, std::string* bad_key) {
  // The || chain short-circuits, so bad_key names only the first failing key, and fields after it
  // keep whatever the struct held.
  if (!ReadNumber(m, "rttnumtests", "5", 0, kMaxVoipRttTests, &p->rtt_tests, bad_key) ||
      !ReadNumber(m, "bytesperpacket", "160", 0, INT16_MAX, &p->bytes_per_packet, bad_key) ||
      !ReadNumber(m, "simulationseconds", "10", 1, kMaxVoipSeconds, &p->seconds, bad_key) ||
      !ReadNumber(m, "packetspersecond", "50", 1, kMaxVoipPacketsPerSecond, &p->packets_per_second,
                  bad_key) ||
      !ReadNumber(m, "discardms", "50", 0, INT16_MAX, &p->discard_ms, bad_key) ||
      !ReadNumber(m, "lines", "1", 1, kMaxVoipLines, &p->lines, bad_key)) {
    return false;
  }
  // Each value can pass alone and still fail together: lines=200 and packetspersecond=200 give
  // 40000, above 32767, and the pair is refused under "lines".
  if (static_cast<int64_t>(p->lines) * p->packets_per_second > kMaxVoipRate) {
    *bad_key = "lines";
    return false;
  }
  // Only the exact "tcp" selects TCP: "TCP", "udp" and anything else run over UDP.
  p->sip_udp = GetParam(m, "siptype", "tcp") != "tcp";
  if (!ReadNumber(m, "dscp", "0", 0, 63, &p->dscp, bad_key)) return false;
  // Each of R, I, B and F asks for its part wherever it stands; other characters ask for nothing.
  const std::string tests = GetParam(m, "siptests", "");
  p->do_register = tests.find('R') != std::string::npos;
  p->do_invite = tests.find('I') != std::string::npos;
  p->do_bye = tests.find('B') != std::string::npos;
  p->do_alg = tests.find('F') != std::string::npos;
  // Both ids default to -1 and accept any 32-bit value, so only a value with no digits or one
  // outside 32 bits refuses them.
  if (!ReadNumber(m, "testid", "-1", INT32_MIN, INT32_MAX, &p->test_spec_id, bad_key) ||
      !ReadNumber(m, "groupid", "-1", INT32_MIN, INT32_MAX, &p->group_id, bad_key)) {
    return false;
  }
  p->rfc_jitter = GetParam(m, "r3", "no") != "no";
  // With the defaults, 1 line × 50 packets a second × 10 s gives 500; at the limits the product
  // reaches 32767 × 3600.
  p->total_packets = static_cast<int64_t>(p->lines) * p->packets_per_second * p->seconds;
  return true;
}

std::string VoipAuditHeader(int32_t lines, int version_number) {
  return "\nVoIP Test Audit\n----------------\nZorvi Version: " + std::to_string(version_number) +
         "\nVoIP Lines Simulated: " + std::to_string(lines) + "\n----------------\n\n";
}

}  // namespace zorvi::agent::wrappers
