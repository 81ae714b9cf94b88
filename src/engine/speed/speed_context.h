// The speed test's context and session records, shared by the files of the speed engine.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_handle.h"
#include "engine/key_value_parser.h"
#include "engine/net/socket.h"
#include "engine/serverconfig/server_config.h"
#include "engine/speed/data_clock.h"
#include "engine/speed/data_times.h"
#include "engine/speed/speed_rtt.h"
#include "engine/speed/tcp_statistics.h"
#include "engine/worker_thread.h"

namespace zorvi::engine {

struct SpeedTestContext;

struct SpeedSession {
  SpeedTestContext* test = nullptr;
  int index = 0;
  EngineSocketPtr connection;
  int64_t bytes = 0;  // counted by this session's thread only
  bool http = false;
  TcpStatistics stats;
  std::string upload_id;
  int32_t report_expected = 0;
  int32_t report_received = 0;
  bool report_complete = false;
  uint32_t transfer_start = 0;  // when the session started sending (upload)
  std::atomic<int32_t> running{0};
  WorkerThread thread;  // last: joined before the record goes
};

struct SpeedTestContext : TestContext {
  static constexpr uint32_t kMagic = kSpeedMagic;
  bool HasResults() const { return results_present.load(); }

  ServerConfig server;
  uint16_t download_port = 0;
  uint16_t upload_port = 0;
  int64_t data_limit = 0;
  uint32_t acm_version = 0;
  int32_t direction = 0;
  // Shortened by a session that hits a limit. It and current_kbps are what the progress shows,
  // so they wake the reader when they change (see change_notifier.h).
  NotifyingAtomic<int32_t> duration{8000};
  int32_t configured_duration = 8000;  // what the test was created with; each start restores it
  int32_t receive_size = 0;
  int32_t send_size = 0;
  int32_t rtt_before = 5;
  int32_t rtt_after = 0;
  int32_t multi_session = 0;
  int32_t sessions = 1;
  int32_t transport = 0;
  std::atomic<int32_t> ticket_delay{0};
  std::atomic<uint32_t> ticket_wait_start{0};

  int32_t achieved_kbps = 0;
  int32_t line_speed_kbps = -1;
  int32_t route_speed_kbps = -1;
  int32_t max_pause = -1;
  int32_t average_pause = -1;
  int32_t qos = -1;
  std::atomic<int32_t> http_used{0};
  std::atomic<bool> results_present{false};
  NotifyingAtomic<int32_t> current_kbps{-1};
  std::atomic<int64_t> total_bytes{0};
  std::atomic<int64_t> interval_bytes{0};
  SharedDataClock data_clock;  // first and last counted data, over all sessions
  // The time every session's per-ms counters count from: the first session's start (a
  // download's first arrival, an upload's first send). One base for all, so that the summed
  // counters are one series in real time rather than the sessions' series laid over each other
  // shifted by their start offsets (which moved the line speed of a four-session test by up to
  // 4% and its maximum pause by up to 8 ms).
  SharedDataClock time_base;
  std::atomic<int32_t> stop{0};
  // The first error of a session (a connection that could not be made, a session thread that
  // did not start, no data at all); the run reports it once every session has stopped, so
  // that nothing reads the test as ended while sessions still move data.
  std::atomic<int32_t> session_error{0};
  RttRecord rtt_before_record;
  RttRecord rtt_after_record;
  RttRecord rtt_merged;
  std::vector<DataTime> samples;
  std::unique_ptr<std::atomic<uint32_t>[]> counters;
  int32_t counter_count = 0;
  TcpStatistics stats;
  int32_t sessions_used = 0;
  std::vector<std::unique_ptr<SpeedSession>> session_records;
};

// Runs in the speed engine's worker and session threads.
void RunSpeedWorker(SpeedTestContext& t);
void RunSpeedSession(SpeedSession& s);

}  // namespace zorvi::engine
