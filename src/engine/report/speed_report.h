// SpeedReport: the record the speed and efficiency wrappers fill with a test's results and post
// as a "speed" report, or as an "act" (quality) report when the server supplied TCP statistics.
//
// Created with its values reset (rtt values and route speed -1, QoS -10, pauses -1, the rest 0);
// filled by the setters in any order; posted once by SendSpeedTestReport or
// SendQualityTestReport (speed_report_send.h); read back for its test id; destroyed.
// TCP concurrency and forced idle of a block derive from the record's route speed and the
// block's line speed when the report is written, so the setters may come in any order.
//
// Ownership: the record owns copies of every text and array given to it; callers may free
// theirs after each call. Every call checks the record against the registry of live records
// first: a null, destroyed or foreign pointer answers -3 without being read.
// Thread safety: one thread at a time per record (the wrapper's run thread, then its test
// thread). Failure: -3 bad record, -4 memory (the record then keeps no TCP statistics), -15 a
// negative count or a missing array.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/owned_handle.h"
#include "engine/tcp_figures.h"

namespace zorvi::engine {

inline constexpr uint32_t kSpeedReportMagic = 0x8932A783;

// One arrival sample: bytes that arrived in one millisecond of the transfer (the speed
// engine's DataTime has the same two fields).
struct ReportSample {
  int32_t time = 0;
  int32_t bytes = 0;
};

using TcpTransmitCounters = std::array<uint32_t, 10>;
using TcpReceiveCounters = std::array<uint32_t, 14>;

struct SpeedReportTcp {
  std::vector<int32_t> xby;
  std::vector<int32_t> xms;
  uint32_t mtu = 0;
  std::vector<uint32_t> counters;  // 10 transmit (download) or 14 receive (upload) counters
};

struct SpeedReportBlock {
  int64_t speed = 0;       // bits per second, as the wrapper passed it
  int32_t line_speed = 0;  // Kbps
  int16_t qos = -10;       // tenths of a percent
  int16_t max_pause = -1;  // ms
  int16_t average_pause = -1;
  std::vector<ReportSample> samples;
  int32_t sessions = 0;
  std::optional<SpeedReportTcp> tcp;
};

struct SpeedReport {
  uint32_t magic = kSpeedReportMagic;
  std::string sid;
  std::string server;
  int32_t rtt_avg = -1;
  int32_t rtt = -1;
  int32_t rtt_max = -1;
  int32_t route_speed = -1;  // Kbps
  SpeedReportBlock download;
  SpeedReportBlock upload;
  int32_t report_id = 0;
  int32_t test_id = 0;
  int32_t test_spec_id = 0;
  int32_t proxy = 0;
};

int CreateSpeedReport(SpeedReport** out);
// Back to the created state; also clears the process-wide last test id. Sid, server and proxy
// flag stay.
int ResetSpeedReport(SpeedReport* report);
int DestroySpeedReport(SpeedReport* report);
// The owner of one speed report: destroys it when it goes.
using OwnedSpeedReport = OwnedHandle<SpeedReport*, DestroySpeedReport>;
// True for a live record.
bool IsSpeedReport(const SpeedReport* report);

int SetSpeedReportDownload(SpeedReport* report, int64_t speed, int32_t line_speed, int32_t qos,
                           int32_t max_pause, int32_t average_pause, const ReportSample* samples,
                           int count);
int SetSpeedReportUpload(SpeedReport* report, int64_t speed, int32_t line_speed, int32_t qos,
                         int32_t max_pause, int32_t average_pause, const ReportSample* samples,
                         int count);
// For any sample type with time and bytes members (such as the speed engine's DataTime).
template <class Sample>
std::vector<ReportSample> ToReportSamples(const Sample* samples, int count) {
  std::vector<ReportSample> out;
  if (samples == nullptr || count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    out.push_back({static_cast<int32_t>(samples[i].time), static_cast<int32_t>(samples[i].bytes)});
  }
  return out;
}

int SetSpeedReportRtt(SpeedReport* report, int32_t rtt, int32_t rtt_max, int32_t rtt_avg,
                      int32_t route_speed);
int SetSpeedReportDownloadTcp(SpeedReport* report, const int32_t* xby, const int32_t* xms,
                              int length, uint32_t mtu, const TcpTransmitCounters& counters);
int SetSpeedReportUploadTcp(SpeedReport* report, const int32_t* xby, const int32_t* xms, int length,
                            uint32_t mtu, const TcpReceiveCounters& counters);
int SetSpeedReportSessions(SpeedReport* report, int32_t download_sessions, int32_t upload_sessions);
int SetSpeedReportServer(SpeedReport* report, const char* server);
int SetSpeedReportTestId(SpeedReport* report, int32_t test_id);
int GetSpeedReportTestId(const SpeedReport* report, int32_t* test_id);
int SetSpeedReportTestSpecId(SpeedReport* report, int32_t test_spec_id);
int SetSpeedReportProxy(SpeedReport* report, int32_t proxy);

}  // namespace zorvi::engine
