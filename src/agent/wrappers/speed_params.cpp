/*
 * Reads and checks the speed-test page parameters. ReadSpeedParams reads each numeric key in turn
 * through ReadNumber and stops at the first refusal, so *bad_key names that key; it then copies
 * the text keys without checks. EngineBufferSize turns a buffer size into the value the engine is
 * given. SpeedAuditHeader formats the parameters for the engine log.
 */
#include "agent/wrappers/speed_params.h"

#include "agent/page_message.h"
#include "agent/wrappers/param_number.h"
#include "engine/speed/speed_engine.h"

namespace zorvi::agent::wrappers {
namespace {

// A buffer size: left out (or empty), or any 32-bit value up to the largest buffer.
bool ReadBuffer(std::string_view message, const char* key, int32_t* out, bool* given,
                std::string* bad_key) {
  *given = !GetParam(message, key, "").empty();
  // An absent or empty key is not parsed, so the field keeps the value it had. The lower bound is
  // INT32_MIN, so negative sizes are accepted here and only mapped later by EngineBufferSize.
  return !*given || ReadNumber(message, key, "", INT32_MIN, kMaxBufferBytes, out, bad_key);
}

}  // namespace

int32_t EngineBufferSize(int32_t value, bool given) {
  // A size the page did not give goes to the engine as kSpeedKernelBuffer.
  if (!given) return engine::kSpeedKernelBuffer;
  // For example, -1 and 0 both become 0, while 4096 passes through unchanged.
  return value > 0 ? value : 0;  // the engine reads 0 as 65535
}

bool ReadSpeedParams(std::string_view m, std::string_view up_sessions_default, SpeedParams* p,
                     std::string* bad_key) {
  // The default is copied into a std::string because ReadNumber takes a NUL-terminated default,
  // and a string_view need not end in one.
  const std::string up_default(up_sessions_default);
  // The || chain stops at the first refused key. Fields read before it are already written, and
  // the fields after it keep their prior values.
  if (!ReadNumber(m, "testtime", "8000", 0, kMaxTestTimeMs, &p->test_time, bad_key) ||
      !ReadBuffer(m, "recbuff", &p->recv_buffer, &p->recv_buffer_given, bad_key) ||
      !ReadBuffer(m, "sendbuff", &p->send_buffer, &p->send_buffer_given, bad_key) ||
      !ReadNumber(m, "rttnumtests1", "3", 0, kMaxRttTests, &p->rtt_before, bad_key) ||
      !ReadNumber(m, "rttnumtests2", "2", 0, kMaxRttTests, &p->rtt_after_down, bad_key) ||
      !ReadNumber(m, "rttnumtests", "3", 0, kMaxRttTests, &p->rtt_after_up, bad_key) ||
      !ReadNumber(m, "numsockets", "2", 0, kMaxSessions, &p->down_sessions, bad_key) ||
      !ReadNumber(m, "numusockets", up_default.c_str(), 0, kMaxSessions, &p->up_sessions,
                  bad_key) ||
      !ReadNumber(m, "testid", "-2", INT32_MIN, INT32_MAX, &p->test_spec_id, bad_key) ||
      !ReadNumber(m, "groupid", "-1", INT32_MIN, INT32_MAX, &p->group_id, bad_key)) {
    return false;
  }
  p->up_type = GetParam(m, "uptype", "socket");
  p->down_type = GetParam(m, "downtype", "socket");
  p->display_speed = GetParam(m, "displayspeed", "app");
  // Only the exact text "yes" enables a direction; "Yes" or "1" disables it.
  p->do_download = GetParam(m, "dodownload", "yes") == "yes";
  p->do_upload = GetParam(m, "doupload", "yes") == "yes";
  p->final_report = GetParam(m, "finalreport", "no");
  return true;
}

std::string SpeedAuditHeader(const SpeedParams& p, int version_number) {
  // The audit shows the raw page value when a size was given, not the value EngineBufferSize maps
  // it to.
  auto buffer = [](int32_t value, bool given) {
    return given ? std::to_string(value) : std::string("auto");
  };
  return "\nSpeed Test Audit\n"
         "----------------\n"
         "Zorvi Version: " +
         std::to_string(version_number) + "\n" + "Duration: " + std::to_string(p.test_time) +
         "ms\n" + "Receive Buffer: " + buffer(p.recv_buffer, p.recv_buffer_given) + "\n" +
         "Send Buffer: " + buffer(p.send_buffer, p.send_buffer_given) + "\n" +
         "Up Test Type: " + p.up_type + "\n" + "Down Test Type: " + p.down_type + "\n" +
         "App or Cap: " + p.display_speed + " (app = application, end = capacity)\n" +
         "Down Sessions: " + std::to_string(p.down_sessions) + "\n" +
         "Up Sessions: " + std::to_string(p.up_sessions) + "\n" +
         "RTT Before: " + std::to_string(p.rtt_before) + "\n" +
         "RTT After Down: " + std::to_string(p.rtt_after_down) + "\n" +
         "RTT After Up: " + std::to_string(p.rtt_after_up) + "\n" + "----------------\n\n";
}

}  // namespace zorvi::agent::wrappers
