// The header every report begins with, and the default sid.
//
// BuildReportHeader appends
//   "plugin=%s&src=act&ip=%s&pxy=%c&testto=%s&testspecid=%d&sid=%s"
// (the client address the test server last reported, 'y'/'n' for the proxy flag), then
// "&connection=%s" when a connection type is set, "&testid=%d" when the test id is not 0, and
// "&%s" for each extra field of the report options. With report options, the test spec id, test
// id and proxy flag come from them instead of the arguments.
//
// Ownership: ReportOptions belongs to the caller; the report poster updates its test id from
// the server's answer. Thread safety: any thread (the values read are process-wide atomics or
// guarded by their owners).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvi::engine {

struct ReportOptions {
  int32_t test_id = 0;  // updated from the server's answer
  int32_t test_spec_id = 0;
  int32_t proxy = 0;
  std::vector<std::string> extra_fields;  // "key=value" texts appended to the header
};

// Appends the header to *out; returns the bytes appended. sid null: MakeReportSid().
int BuildReportHeader(std::string* out, const ReportOptions* options, const char* plugin,
                      const char* server, int32_t test_spec_id, int32_t test_id, const char* sid,
                      int32_t proxy);

// "agent id/agent name" when the configuration has an agent id, else "rta." (this system has
// no remote-agent name).
std::string MakeReportSid();

}  // namespace zorvi::engine
