// plimsek-server's metrics in the Prometheus text format, and what draining needs to know: how
// many tests run now and when anything last happened.
//
//   plimsek_tests_running{kind}                 transfers, streams, ports and traces running
//   plimsek_tests_finished_total{kind}          ended (failed ones included)
//   plimsek_tests_failed_total{kind,reason}     ended otherwise than the protocol says
//   plimsek_reports_stored_total{plugin}        reports stored (one per test the agent ran)
//   plimsek_bytes_total{direction}              payload moved: download (server → client), upload
//   plimsek_transfer_rate_bits_per_second{direction}   histogram of speed transfers' rates
//   plimsek_refusals_total{reason}              requests refused, by the log's reason
//   plimsek_store_operation_seconds{operation}  histogram, retries included
//   plimsek_store_errors_total{operation}       operations that did not succeed
//   plimsek_store_available, plimsek_draining, plimsek_ready          0 or 1
//   plimsek_open_connections{listener}, plimsek_threads               at the time of the scrape
//
// The kinds are TestKindName's words. Running tests come from RunningTest marks
// (service_events.h); everything that ended, and every refusal, from the request log lines
// (log_classifier.h), which every service writes anyway.
//
// Ownership: owns its registry. Thread safety: every method from any thread at once.
// Failure: none.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "testserver/common/service_events.h"
#include "testserver/http/request_log.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace zorvi::testserver {

class ServerMetrics final : public ServiceEvents {
 public:
  // The values read at each scrape.
  struct Snapshot {
    std::vector<std::pair<std::string, int>> open_connections;  // listener → connections
    bool ready = false;
    bool draining = false;
  };

  ServerMetrics();
  ~ServerMetrics() override;
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // Where Text() reads the scrape-time values; set before the first scrape.
  void SetSnapshotSource(std::function<Snapshot()> source);
  // Told when the store comes or goes (the server logs it).
  void SetStoreWatcher(std::function<void(bool available, std::string_view reason)> watcher);

  // Every request log line of the server.
  void Observe(const RequestLogEntry& entry);

  void TestStarted(TestKind kind) override;
  void TestEnded(TestKind kind) override;
  void SessionActive(TestKind kind) override;
  void ReportStored(std::string_view plugin) override;
  void StoreOperationDone(StoreOperation operation, double seconds, bool ok) override;
  void StoreAvailability(bool available, std::string_view reason) override;

  // The exposition text.
  std::string Text();

  int running() const { return running_total_.load(); }
  // When a test last started, ended or sent a datagram or a request was last answered.
  std::chrono::steady_clock::time_point last_activity() const;
  // Whether nothing has happened for `quiet` and no test runs, counting a stream the server
  // receives (voip_upload, capacity_upstream) as gone once it has been silent for `stalled`.
  bool Idle(std::chrono::milliseconds quiet, std::chrono::milliseconds stalled) const;

 private:
  void Touch(TestKind kind);
  void Touch();

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>* running_family_;
  prometheus::Family<prometheus::Counter>* finished_;
  prometheus::Family<prometheus::Counter>* failed_;
  prometheus::Family<prometheus::Counter>* reports_;
  prometheus::Family<prometheus::Counter>* bytes_;
  prometheus::Family<prometheus::Histogram>* rates_;
  prometheus::Family<prometheus::Counter>* refusals_;
  prometheus::Family<prometheus::Histogram>* store_seconds_;
  prometheus::Family<prometheus::Counter>* store_errors_;
  prometheus::Family<prometheus::Gauge>* connections_;
  prometheus::Gauge* store_available_;
  prometheus::Gauge* draining_;
  prometheus::Gauge* ready_;
  prometheus::Gauge* threads_;
  std::array<prometheus::Gauge*, kTestKinds> running_{};
  std::array<std::atomic<int>, kTestKinds> running_count_{};
  std::array<std::atomic<int64_t>, kTestKinds> kind_activity_ns_{};
  std::atomic<int> running_total_{0};
  std::atomic<int64_t> last_activity_ns_{0};

  Mutex mutex_;
  std::function<Snapshot()> snapshot_ GUARDED_BY(mutex_);
  std::function<void(bool, std::string_view)> store_watcher_ GUARDED_BY(mutex_);
};

// The number of threads of this process (/proc/self/status); 0 when unknown.
int ProcessThreads();

}  // namespace zorvi::testserver
