// The VoIP quality test: simulated voice calls between this machine and a test server. Fixed-size
// UDP packets stream at a constant rate both ways at once (upstream to the server's VoIP upload
// port, downstream from its VoIP port); from the send and arrival time of every packet each
// direction gets its packet order, loss, worst loss within a window, discards, jitter, average
// delay and a MOS estimate. Before the streams the test measures TCP round-trip times and runs
// the SIP ALG probe (sip_probe.h); at the end it posts a report (plugin "voip").
//
// The calls follow the engine's test-family conventions (engine_family.h): int codes, results
// through out-parameters, -3 for a handle that is not a live VoIP test. Result getters answer -1
// while the test runs and the test's error after it failed; their own conditions are given
// below. Units: jitter and delay in tenths of a ms, order, loss and discards in hundredths of a
// per cent, MOS in tenths.
//
// The test runs on a worker thread (main state machine, SIP probe, upstream) and a receiver
// thread (downstream). A direction that fails (no configuration, no socket, its start or the
// upstream's report unanswered) leaves its error as the engine's last error and its figures
// out, while the other direction runs on: the status stays 4 until both are over, then the test
// reports and completes (7). Status 8 comes only with the whole test abandoned (no server
// configuration, no ticket), and then after the worker has ended its session.
// Thread safety: one owner thread calls the API while they run.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine_handle.h"

namespace zorvi::engine {

// Datagrams of more bytes are sent with this many.
inline constexpr int32_t kVoipMaxBytesPerPacket = 1468;
// The most packets one direction of a test carries, and so the most entries of its per-packet
// results: a longer test is shortened to fit.
inline constexpr uint64_t kVoipMaxPacketsPerTest = 300000;

// -5 without a server name, -4 when a server record or the context cannot be made. Packets
// above 1468 bytes become 1468; with lines > 1 the rate is per line; a test of more than 300000
// packets is shortened. register/invite/bye: lowest bit each. echo < 0 keeps the log echo.
int CreateVoipTest(TestHandle* out, const char* sid, const char* server, const char* report_server,
                   int32_t bytes_per_packet, int32_t duration_seconds, int32_t packets_per_second,
                   int32_t discard_ms, int32_t lines, int32_t dscp, int32_t do_register,
                   int32_t do_invite, int32_t do_bye, int echo);
int SetVoipTestRttCount(TestHandle h, int32_t count);
int SetVoipTestJitterMode(TestHandle h, int32_t rfc_jitter);
int SetVoipTestSipOptions(TestHandle h, int32_t udp, int32_t alg_check);
int SetVoipTestSpecId(TestHandle h, int32_t id);
int SetVoipTestProxy(TestHandle h, int32_t flag);
int SetVoipTestGroupId(TestHandle h, int32_t id);

int StartVoipTest(TestHandle h, int wait);
int GetVoipTestStatus(TestHandle h, int32_t* status);
// The ticket wait's share while one runs, else the mean of both directions' progress.
int GetVoipTestProgress(TestHandle h, int32_t* percent);
// 0 at once when the test is not running.
int TerminateVoipTest(TestHandle h);
int DestroyVoipTest(TestHandle h);

// -7 until the direction is done.
int GetVoipUpJitter(TestHandle h, int32_t* average, int32_t* maximum);
int GetVoipDownJitter(TestHandle h, int32_t* average, int32_t* maximum);
int GetVoipUpStats(TestHandle h, int32_t* order, int32_t* loss, int32_t* discards);
int GetVoipDownStats(TestHandle h, int32_t* order, int32_t* loss, int32_t* discards);
// The direction's MOS computed now (0 while it is not done), stored and returned.
int GetVoipUpMos(TestHandle h, int32_t* mos);
int GetVoipDownMos(TestHandle h, int32_t* mos);
// count values from packet first on: 0 for a lost packet, else (received − sent) × 10 − the
// average delay; 0 past the last packet. -7 without arrays or when first ≥ packets per test.
int GetVoipUpJitterSamples(TestHandle h, int32_t* values, uint32_t first, uint32_t count);
int GetVoipDownJitterSamples(TestHandle h, int32_t* values, uint32_t first, uint32_t count);
// 1 lost, 0 received, -1 past the last packet; -7 as above.
int GetVoipUpLossFlags(TestHandle h, int32_t* flags, uint32_t first, uint32_t count);
int GetVoipDownLossFlags(TestHandle h, int32_t* flags, uint32_t first, uint32_t count);
// -7 when no RTT samples were taken. Any out may be null.
int GetVoipRtt(TestHandle h, int32_t* min, int32_t* average, int32_t* max,
               std::vector<int32_t>* samples, int32_t* count);
// -1 for a method that did not run.
int GetVoipSipResults(TestHandle h, int32_t* register_ms, int32_t* invite_ms, int32_t* bye_ms);
// The ALG result when the check was asked for: 1 detected, 0 not detected; -1 when it was not
// asked for, when no SIP method ran for it, or when no echo came back to compare (no socket or
// connection, no answer).
int GetVoipSipAlgResult(TestHandle h, int32_t* result);
int GetVoipReportId(TestHandle h, int32_t* id);
int GetVoipGroupId(TestHandle h, int32_t* id);

// Diagnostics: the packets per test in use and the datagrams that were not taken.
struct VoipCounts {
  uint64_t packets_per_test = 0;
  int64_t downstream_received = 0;
  int64_t ignored_short = 0;
  int64_t ignored_other_session = 0;
  int64_t ignored_unexpected = 0;
  int64_t ignored_wrong_page = 0;
  // How late the upstream packets left after their due times (once the test has ended).
  int64_t sent_packets = 0;
  double send_late_mean_us = 0;
  int64_t send_late_p99_us = 0;  // to 10 µs
  int64_t send_late_max_us = 0;
};
int GetVoipCounts(TestHandle h, VoipCounts* counts);

// Shortens the 5000 ms wait of every VoIP exchange for tests created afterwards (0 restores
// it): the stream requests' and, with its 32 s limit in proportion, the SIP probe's. Tests of
// the failure paths need not wait three times 5 s. For tests.
void SetVoipTimeoutMsForTesting(uint32_t ms);

}  // namespace zorvi::engine
