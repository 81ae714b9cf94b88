// The VoIP test's context and direction records, shared by the files of the VoIP engine.
//
// Who writes what: the caller's thread only the settings (before the start) and the MOS cells;
// the worker the main state machine, the upstream direction and the SIP and RTT results; the
// receiver thread only the downstream direction and its socket. The worker reads the
// downstream's state (an atomic) to know when both directions are over, and joins the receiver
// before it computes anything from both. Getters read results in a final status only; progress,
// states, status and the MOS cells are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/engine_handle.h"
#include "engine/net/socket.h"
#include "engine/report/report_header.h"
#include "engine/serverconfig/server_config.h"
#include "engine/speed/speed_rtt.h"
#include "engine/voip/sip_probe.h"
#include "engine/voip/voip_engine.h"
#include "engine/voip/voip_statistics.h"
#include "engine/voip/voip_wire.h"

namespace zorvi::engine {

inline constexpr uint32_t kVoipTimeoutMs = 5000;
inline constexpr uint32_t kVoipDrainMs = 3000;
inline constexpr int kVoipRetries = 3;
inline constexpr int kVoipReceiveBytes = 2000;
// The receive wait of the receiver thread and of the worker while it is not sending: a datagram
// ends it at once; the slice only bounds how late a time-out or a terminate request is seen.
inline constexpr int kVoipWaitSliceMs = 10;
inline constexpr int64_t kVoipLateBinUs = 10;
inline constexpr size_t kVoipLateBins = 10001;

// Direction states.
enum VoipDirectionState : int32_t {
  kVoipNotStarted = 0,
  kVoipAwaitingAck = 1,
  kVoipStreaming = 2,
  kVoipDraining = 3,      // upstream: the pause before the report is fetched
  kVoipAskPage = 4,       // upstream: ask for the next report page
  kVoipAwaitingPage = 5,  // upstream
  kVoipComputing = 6,     // upstream
  kVoipFinished = 7,
};

struct VoipDirection {
  bool arrays = false;  // both arrays were allocated at creation
  std::vector<int32_t> sent_times;
  std::vector<int32_t> received_times;  // kVoipLostTime until a packet arrives
  int64_t start_us = 0;                 // downstream: when the receive session was acknowledged
  uint32_t last_activity = 0;           // ms clock
  int64_t last_activity_us = 0;
  int64_t received = 0;  // downstream packets received (a duplicate counts again)
  VoipStats stats;
  std::atomic<int32_t> state{kVoipNotStarted};
  int retries = 0;
  int cookie_answers = 0;  // downstream: cookies answered since the last start was sent
  std::atomic<int32_t> done{0};
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> mos{0};
  EngineSocketPtr socket;
};

// Datagrams that were not taken, by reason; for diagnostics and tests.
struct VoipIgnored {
  std::atomic<int64_t> short_datagrams{0};
  std::atomic<int64_t> other_session{0};
  std::atomic<int64_t> unexpected{0};  // unknown types, or a type the state does not await
  std::atomic<int64_t> wrong_page{0};
};

struct VoipTestContext : TestContext {
  static constexpr uint32_t kMagic = kVoipMagic;
  // Results may be read once the test has ended; each getter says what it needs on top.
  bool HasResults() const { return true; }

  // Settings.
  ServerConfig server;
  std::unique_ptr<ServerConfig> report_server;  // none: no report is posted
  std::string sid;
  uint64_t session = 0;  // high word rand(), low word uptime ms × rand()
  int16_t bytes_per_packet = 0;
  int16_t duration_seconds = 0;
  int16_t packets_per_second = 0;
  int16_t discard_ms = 0;
  uint16_t dscp = 0;
  int16_t rtt_tests = 5;
  int32_t window_packets = kVoipWindowPackets;
  int32_t rfc_jitter = 0;
  uint64_t packets_per_test = 0;
  uint32_t timeout_ms = kVoipTimeoutMs;
  uint32_t created_at = 0;
  uint32_t flags = 0;
  int32_t test_spec_id = 0;
  int32_t proxy_flag = 0;
  std::atomic<int32_t> group_id{0};
  std::atomic<int32_t> report_id{-1};

  // The ticket wait, read by the progress getter.
  std::atomic<int32_t> wait_total{0};
  std::atomic<uint32_t> wait_start{0};

  // Worker state.
  int32_t step = 0;
  uint32_t server_ip = 0;
  uint32_t local_ip = 0;
  uint16_t upstream_port = 0;
  uint16_t downstream_port = 0;
  uint32_t send_index = 0;
  std::unique_ptr<VoiceDataPacket> voice_packet;
  // How late each upstream packet left after its due time (µs), in 10 µs bins; the last bin
  // holds everything from 100 ms on. For diagnostics and the benchmark.
  std::vector<uint32_t> send_late_bins;
  int64_t send_late_sum_us = 0;
  int64_t send_late_max_us = 0;
  int64_t send_start_us = 0;
  uint32_t report_page_index = 0;
  uint64_t report_times = 0;
  VoipDirection upstream;
  VoipDirection downstream;
  RttRecord rtt;  // present when RTT samples were taken
  int32_t register_result = -1;
  int32_t invite_result = -1;
  int32_t bye_result = -1;
  int32_t alg_result = -1;
  SipProbe sip;
  VoipIgnored ignored;

  // The receiver thread (downstream). Started once per run by the worker, joined by it.
  std::atomic<int32_t> receiver_threads{0};
  std::thread receiver;

  // Error reports may be posted by the worker and the receiver at once; one at a time keeps
  // each report's share of the engine log whole.
  Mutex error_report_mutex;
};

// The worker, the receiver thread, and the report (voip_worker.cpp, voip_streams.cpp,
// voip_report.cpp).
void RunVoipWorker(VoipTestContext& t);
void AdvanceUpstream(VoipTestContext& t);
void RunVoipReceiver(VoipTestContext& t);
// Waits up to wait_ms for a datagram on a direction's socket and dispatches what is queued;
// false when the direction has no socket (nothing was waited for).
bool DrainSocket(VoipTestContext& t, bool downstream, int wait_ms);
// Takes one datagram that arrived at arrival_us (steady clock): on the upstream socket (worker)
// only the upstream's answers are taken, on the downstream socket (receiver) only the
// downstream's, so that each thread writes its own direction only.
void DispatchVoipDatagram(VoipTestContext& t, bool downstream_socket, const uint8_t* data,
                          size_t length, int64_t arrival_us);
// A direction that fails (its configuration, socket or start, or the upstream's report) ends
// with its error as the test's and the engine's last error, but leaves the status alone: the
// other direction goes on, and the test completes, reports and posts once both are over. A
// failed status while a direction still ran would let the caller read results the receiver
// thread is writing, and free the test under it.
void FailVoipDirection(VoipTestContext& t, VoipDirection& d, int32_t error);
// Computes a direction's statistics with its title ("Upstream" / "Downstream") and logs them.
void ComputeDirection(VoipTestContext& t, VoipDirection& d, const char* title);
int PostVoipReport(VoipTestContext& t);
// Steady-clock microseconds: the time base of the per-packet times.
int64_t VoipNowUs();

// The wait of every VoIP exchange: 5000 ms unless a test shortened it.
uint32_t VoipTimeoutMs();

}  // namespace zorvi::engine
