// Round-trip times from timed TCP connects: the RTT test of the speed engine, which the VoIP
// engine runs too before its streams.
//
// RunRttTest connects `samples` times to host:port (100 ms apart), each connect time being one
// sample; connections stay open until every sample is taken, so that each one is a fresh
// handshake. When the very first connect fails, fallback is allowed and http_port differs from
// port, that sample and the rest go to the HTTP port (via a configured proxy, when there is one).
// Log lines: "Rtt test: DNS lookup failed\n", "Rtt test failed to %s port %d. Switching to
// HTTP\n", "Rtt Test: Failed to open socket\n"; LogRttSummary writes the title, ": %d
// samples\n", "%5dms\n" per sample and "Min=%dms, Max=%dms, Avg=%dms. Route speed=%dKbps\n".
//
// Ownership: the record is the caller's. Thread safety: runs on the calling thread and blocks;
// the terminate flag may be set from any thread. Failure: 0, -12 when the host does not
// resolve, -10 when terminated (the samples taken so far stay in the record).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvi::engine {

struct RttRecord {
  bool present = false;
  std::vector<int32_t> samples;  // ms; -1 for a connect that failed
  int32_t min = -1;
  int32_t average = -1;
  int32_t max = -1;
  int32_t route_speed_kbps = -1;
  bool via_http = false;
};

int RunRttTest(const std::string& host, int port, int http_port, bool fallback, int samples,
               RttRecord* record, const std::atomic<int32_t>* terminate);
void LogRttSummary(const char* title, const RttRecord& record);
// Both records in one: the samples one after the other (a failed connect stays in the list as
// -1), min, average and max over the connects that succeeded (-1 when none did), and the route
// speed of that min.
RttRecord MergeRttRecords(const RttRecord& before, const RttRecord& after);

}  // namespace zorvi::engine
