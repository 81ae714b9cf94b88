// The TCP and HTTP speed test: one direction of throughput between this machine and a test
// server, over one or more parallel TCP sessions on the server's raw data ports ("socket"
// mode) or through its HTTP port ("HTTP" mode, also via a proxy), with round-trip times from
// timed connects, an optional estimate of the sessions needed, the per-millisecond arrival
// record and its analysis, and the server's TCP statistics.
//
// The calls follow the engine's test-family conventions (engine_family.h): int codes, results
// through out-parameters, getters -1 while running, the test's error after a failure, -7
// without results. The test runs on its own worker thread; sessions after the first run on
// threads of their own.
//
// Thread safety: one owner thread calls the API while the worker runs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/engine_handle.h"
#include "engine/owned_handle.h"
#include "engine/speed/data_times.h"

namespace zorvi::engine {

inline constexpr int32_t kSpeedDefaultDurationMs = 8000;
inline constexpr int kSpeedDownload = 0;
inline constexpr int kSpeedUpload = 1;

// direction 0 download, 1 upload; duration ≤ 0 means 8000 ms; echo < 0 keeps the log echo.
int CreateSpeedTest(int direction, TestHandle* out, const char* server, int32_t duration_ms,
                    int echo);
// A buffer size that leaves the data socket's buffer to the kernel: Linux grows a buffer with
// the path (to several megabytes on a long fast one) only while no size has been set on it, and
// a fixed 65535 bytes carries at most 64 KB per round trip (26 Mbit/s at 20 ms).
inline constexpr int32_t kSpeedKernelBuffer = INT32_MIN;
// Sizes for the data connections' receive (download) and send (upload) buffers: a size above 0
// is set as it is, kSpeedKernelBuffer sets none, any other value sets 65535.
int SetSpeedBufferSizes(TestHandle h, int32_t receive_size, int32_t send_size);
// 0 socket only, 1 socket with HTTP fallback, 2 HTTP only; -15 otherwise.
int SetSpeedTransport(TestHandle h, int32_t mode);
int SetSpeedRttTests(TestHandle h, int32_t before, int32_t after);
// multi_session 0: always one session; sessions 0: estimate the number first.
int SetSpeedSessions(TestHandle h, int32_t multi_session, int32_t sessions);

int StartSpeedTest(TestHandle h, int wait);
int GetSpeedTestStatus(TestHandle h, int32_t* status);
int GetSpeedTestProgress(TestHandle h, int32_t* percent);
// For a reader that sleeps on engine::TestChanges() between reads of the progress: arranges
// that its next step wakes the notifier, and answers in *ms what is left to time. A step that
// comes with data (the percent of data time) is woken by the data clock when the data reaches
// it: *ms is -1, or 0 when it was reached already. A step that comes with time alone (a ticket
// wait) is not woken: *ms is the time until it is due. -1 also when the progress moves only
// with a change that wakes the notifier anyway (before the first data, or at 100).
int WatchSpeedTestProgress(TestHandle h, int32_t* ms);
int TerminateSpeedTest(TestHandle h);
int DestroySpeedTest(TestHandle h);
// The owner of one speed test: destroys it when it goes.
using OwnedSpeedTest = OwnedHandle<TestHandle, DestroySpeedTest>;

// Current Kbps: answers in every status but 8.
int GetSpeedCurrentKbps(TestHandle h, int32_t* kbps);
int GetSpeedBandwidth(TestHandle h, int32_t* kbps, int32_t* qos);
int GetSpeedPauses(TestHandle h, int32_t* line_speed_kbps, int32_t* max_pause,
                   int32_t* average_pause);
int GetSpeedRouteSpeed(TestHandle h, int32_t* kbps);
int GetSpeedConcurrency(TestHandle h, int32_t* tenths);
int GetSpeedForcedIdle(TestHandle h, int32_t* tenths_of_percent);
// The held samples with the selection applied once more (its two log lines are written).
int GetSpeedDataTimes(TestHandle h, std::vector<DataTime>* samples);
// The merged RTT record, else the one before, else the one after; -7 when none.
int GetSpeedRtt(TestHandle h, int32_t* min, int32_t* average, int32_t* max,
                std::vector<int32_t>* samples);
int GetSpeedSessionCount(TestHandle h, int32_t* sessions);
int GetSpeedHttpUsed(TestHandle h, int32_t* used);
int GetSpeedTcpMtu(TestHandle h, int32_t* mtu);
// One of the 24 transmit and receive counters, or an Ethernet counter, by name; -15 for an
// unknown name.
int GetSpeedTcpCounter(TestHandle h, std::string_view name, int64_t* value);
// The transmit / receive series; *length is the series' capacity.
int GetSpeedTcpSeries(TestHandle h, int32_t* length, std::vector<int32_t>* ms,
                      std::vector<int32_t>* bytes);
int GetSpeedUploadTcpSeries(TestHandle h, int32_t* length, std::vector<int32_t>* ms,
                            std::vector<int32_t>* bytes);

// Sessions from a pre-test's achieved rate and line speed: n = (L + B)/B, plus n/3; 1 when 0.
int32_t EstimatedSessions(int32_t achieved_kbps, int32_t line_speed_kbps);
// Samples kept from a series for a test of duration_ms; writes the two selection lines.
int SelectSamples(const std::vector<DataTime>& samples, int32_t duration_ms);
// Achieved Kbps of a selection: its bytes over the larger of its span and the duration.
int32_t AchievedBandwidth(const std::vector<DataTime>& samples, int32_t duration_ms);

}  // namespace zorvi::engine
