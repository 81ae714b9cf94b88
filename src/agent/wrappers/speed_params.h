// The page parameters of the speed and efficiency tests, read with their defaults and checked.
//
// Numbers are decimal (leading blanks and a sign allowed, trailing text ignored). A value with
// no digits or outside its range is refused, and the test does not run: durations and buffer
// sizes decide how much the agent allocates, so they are bounded.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::agent::wrappers {

struct SpeedParams {
  int32_t test_time = 8000;
  // Socket buffer sizes as the page gave them; a size the page leaves out is left to the
  // kernel, which grows the buffer with the path (a fixed 64 KB would cap one session at 64 KB
  // per round trip). A size ≤ 0 means 65535.
  int32_t recv_buffer = 65535;
  int32_t send_buffer = 65535;
  bool recv_buffer_given = false;
  bool send_buffer_given = false;
  std::string up_type = "socket";
  std::string down_type = "socket";
  int32_t rtt_before = 3;
  int32_t rtt_after_down = 2;
  int32_t rtt_after_up = 3;
  std::string display_speed = "app";
  int32_t down_sessions = 2;
  int32_t up_sessions = 2;
  int32_t test_spec_id = -2;
  int32_t group_id = -1;
  bool do_download = true;
  bool do_upload = true;
  std::string final_report = "no";
};

// Bounds of the numeric parameters.
inline constexpr int32_t kMaxTestTimeMs = 600000;
inline constexpr int32_t kMaxBufferBytes = 64 * 1024 * 1024;
inline constexpr int32_t kMaxRttTests = 100;
inline constexpr int32_t kMaxSessions = 64;

// Reads the parameters from a page message; the efficiency test passes its own default for
// "numusockets" ("1"). False, with the offending key in *bad_key, when a value is refused.
bool ReadSpeedParams(std::string_view message, std::string_view up_sessions_default,
                     SpeedParams* params, std::string* bad_key);

// A buffer size for the engine: the page's value (≤ 0 meaning 65535), or none when it gave none.
int32_t EngineBufferSize(int32_t value, bool given);

// The audit header both tests hand to the engine log; a buffer the page left out reads "auto".
std::string SpeedAuditHeader(const SpeedParams& p, int version_number);

}  // namespace zorvi::agent::wrappers
