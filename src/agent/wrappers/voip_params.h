// The page parameters of the VoIP test, read with their defaults and checked.
//
// Numbers are decimal (leading blanks and a sign allowed, trailing text ignored). A value with
// no digits or outside its range is refused and the test does not run: the rate, the lines and
// the duration decide how much the engine allocates and sends, and its rate field is 16 bits,
// so lines × packetspersecond must stay within 32767. "siptests" asks for REGISTER, INVITE, BYE
// and the ALG check with the capital letters R, I, B and F wherever they stand (other characters
// ask for nothing); "siptype" selects TCP when it is exactly "tcp", UDP otherwise; "r3" is "no"
// (deviation jitter) or anything else (the RFC 3550 estimator).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::agent::wrappers {

inline constexpr int32_t kMaxVoipSeconds = 3600;
inline constexpr int32_t kMaxVoipPacketsPerSecond = 10000;
inline constexpr int32_t kMaxVoipLines = 1000;
inline constexpr int32_t kMaxVoipRate = 32767;  // lines × packets per second
inline constexpr int32_t kMaxVoipRttTests = 100;

struct VoipParams {
  int32_t rtt_tests = 5;
  int32_t bytes_per_packet = 160;
  int32_t seconds = 10;
  int32_t packets_per_second = 50;  // per line
  int32_t discard_ms = 50;
  int32_t lines = 1;
  bool sip_udp = false;
  int32_t dscp = 0;
  bool do_register = true, do_invite = true, do_bye = true, do_alg = false;
  int32_t test_spec_id = -1;
  int32_t group_id = -1;
  bool rfc_jitter = false;
  int64_t total_packets = 0;  // lines × packets per second × seconds
};

// False with the offending key in *bad_key when a value cannot be used.
bool ReadVoipParams(std::string_view message, VoipParams* params, std::string* bad_key);

// "\nVoIP Test Audit\n----------------\nZorvi Version: <n>\nVoIP Lines Simulated: <lines>\n"
// "----------------\n\n".
std::string VoipAuditHeader(int32_t lines, int version_number);

}  // namespace zorvi::agent::wrappers
