// The capacity test's context, shared by the files of the capacity engine.
//
// Who writes what:
//   - CapacitySettings: the owner thread, at creation and through the setters (which never
//     check the status, so the values the worker reads are atomics);
//   - CapacityLive: the worker writes, the owner's getters read while the test runs (atomics);
//   - everything else: the worker alone while it runs; the owner reads results only in a final
//     status (the status store orders them), and the cycle history under its mutex.
// Ownership: the context owns its socket, packet records and cycle history; the timings are
// plain values (tests shorten them).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/capacity/capacity_wire.h"
#include "engine/engine_handle.h"
#include "engine/net/socket.h"
#include "engine/serverconfig/server_config.h"

namespace zorvi::engine {

inline constexpr int kCapacityDownstream = 0;
inline constexpr int kCapacityUpstream = 1;

// Every wait and length of the protocol, in ms. The defaults are the protocol's own; tests
// shorten them (SetCapacityTestTimingsForTesting) so that a retry sequence does not take a
// quarter of a minute.
struct CapacityTimings {
  uint32_t receive_slice_ms = 1000;        // one wait for a datagram
  uint32_t info_wait_ms = 4000;            // for the InfoReply
  uint32_t first_data_wait_ms = 5000;      // for the first DownstreamData after a begin
  uint32_t next_data_wait_ms = 1000;       // for the next one: the stream's end
  uint32_t ack_wait_ms = 8000;             // for the BeginUpstreamAck
  uint32_t result_pause_ms = 1000;         // before asking for the upstream results
  uint32_t result_wait_ms = 5000;          // for each result page
  uint32_t result_resend_pause_ms = 1000;  // before a result request is sent again
  uint32_t cycle_pause_ms = 500;           // after a loss-free stream
  uint32_t pretest_stream_ms = 2000;
  uint32_t final_stream_ms = 4000;
};

struct CapacitySettings {
  ServerConfig server;
  int32_t direction = kCapacityDownstream;
  uint32_t packet_size = 300;
  uint32_t initial_kbps = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t verbose = 0;
  std::atomic<int32_t> confirmations{2};
  std::atomic<int32_t> significant_loss{0};  // hundredths of a per cent
  std::atomic<int32_t> no_loss{0};
  std::atomic<int32_t> loss_delay_ms{1000};
  std::atomic<int32_t> max_data_rate{0};  // kilobytes per second, 0: none
};

struct CapacityLive {
  std::atomic<int32_t> ticket_delay{0};  // waitTotal of a ticket wait in progress
  std::atomic<uint32_t> ticket_wait_start{0};
  std::atomic<int32_t> streams_run{0};
  std::atomic<int32_t> final_phase{0};
  std::atomic<uint32_t> final_start{0};
  std::atomic<int64_t> measured_bps{-1};  // of the last stream, -1 when none
  std::atomic<uint32_t> packets_per_second{0};
  std::atomic<bool> results_ready{false};
};

struct CycleRecord {
  int64_t attempted_bps = 0;
  int64_t measured_bps = -1;
  int32_t loss = 0;
};

// How a send went, for the pacing benchmark: one entry per packet sent, in microseconds from
// the stream's start. Filled only when a trace is attached (never in normal runs).
struct CapacitySendTrace {
  std::vector<int64_t> due_us;
  std::vector<int64_t> sent_us;
};

// Datagrams the receiver ignored in the stream in progress, by kind; each kind is logged the
// first time it comes.
struct IgnoredDatagrams {
  uint32_t too_short = 0;
  uint32_t unknown_type = 0;
  uint32_t foreign_session = 0;
  uint32_t too_long = 0;
  uint32_t short_page = 0;
  uint32_t total() const {
    return too_short + unknown_type + foreign_session + too_long + short_page;
  }
};

struct CapacityTestContext : TestContext {
  static constexpr uint32_t kMagic = kCapacityMagic;
  bool HasResults() const { return live.results_ready.load(); }

  CapacitySettings settings;
  CapacityLive live;
  CapacityTimings timings;
  CapacitySendTrace* send_trace = nullptr;

  // Server information (the worker's).
  uint16_t port = 0;
  int32_t last_error = 0;
  CapacitySession session;
  CapacityTicket ticket{};
  uint64_t max_transfer = 0;
  uint64_t max_bandwidth = 0;
  uint32_t max_packet_rate = 0;

  // The stream in progress.
  EngineSocketPtr socket;
  uint32_t total_packets = 0;
  uint32_t stream_ms = 0;
  uint32_t max_stream_ms = 0;
  int64_t attempted_bps = 0;
  int32_t stream_mode = 0;
  uint64_t upstream_token = 0;
  bool final_stream = false;
  bool server_error = false;
  bool stream_valid = false;
  uint32_t result_pages = 0;
  // The last result page received, until the upstream exchange takes it or passes it over.
  ResultPageHead page_head;
  std::vector<uint8_t> page_datagram;
  int32_t loss = 0;
  uint32_t elapsed_ms = 0;
  uint64_t bytes_received = 0;
  uint32_t last_sequence = 0;
  IgnoredDatagrams ignored;
  std::vector<PacketRecord> packet_records;

  // The search.
  bool bandwidth_limit_reached = false;
  int64_t max_bw_no_loss = 0;      // N
  int64_t max_bw_slight_loss = 0;  // S
  int64_t min_bw_with_loss = 0;    // M

  // Results.
  int64_t result_bps = 0;
  uint32_t achieved_pps = 0;
  int32_t qos = -1;
  std::vector<int64_t> cycle_attempted;
  std::vector<int64_t> cycle_achieved;
  std::vector<int32_t> cycle_loss;

  mutable Mutex history_mutex;
  std::vector<CycleRecord> history GUARDED_BY(history_mutex);
};

}  // namespace zorvi::engine
