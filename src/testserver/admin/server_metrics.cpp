/*
 * Collects the server's metrics in a Prometheus registry and keeps the activity record that
 * draining reads. The constructor registers every family and creates the per-kind and
 * per-direction series at once, so they export zero from the first scrape. Running-test marks move
 * per-kind gauges together with plain atomics. Request log lines go through the classifier and
 * feed the finished, failed, bytes, rate and refusal series, and store events feed their
 * histograms and the availability gauge. Text() asks the snapshot callback for scrape-time values
 * and then serializes the whole registry, while Idle() reads only the atomics and takes no lock.
 */
#include "testserver/admin/server_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <fstream>

#include "testserver/admin/log_classifier.h"

namespace zorvi::testserver {
namespace {

// Rate buckets in bits per second, from 1e6 up to 2.5e10. A function-local static builds the list
// once, with thread-safe initialization, and every Observe hands over the same reference.
const prometheus::Histogram::BucketBoundaries& RateBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      1e6, 5e6, 1e7, 2.5e7, 5e7, 1e8, 2.5e8, 5e8, 1e9, 2.5e9, 5e9, 1e10, 2.5e10};
  return buckets;
}

// Store durations in seconds, from half a millisecond up to ten seconds.
const prometheus::Histogram::BucketBoundaries& StoreBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

std::string DirectionName(Direction direction) {
  return direction == Direction::kDownload ? "download" : "upload";
}

// Uses the monotonic steady clock, so a wall-clock change cannot shift Idle's comparisons. The
// value fits the int64 atomics, and last_activity() turns it back into a time_point on the same
// clock.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Scans lines until one starts with "Threads:", then atoi reads the number after those 8
// characters and skips the tab. For example, "Threads:\t12" gives 12. An unreadable file or a
// missing line gives 0.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// The registry owns every family and child, so the raw pointers kept below stay valid exactly as
// long as registry_ does.
ServerMetrics::ServerMetrics() : registry_(std::make_shared<prometheus::Registry>()) {
  prometheus::Registry& r = *registry_;
  running_family_ = &prometheus::BuildGauge()
                         .Name("plimsek_tests_running")
                         .Help("Test transfers, streams, open ports and traces running now")
                         .Register(r);
  finished_ = &prometheus::BuildCounter()
                   .Name("plimsek_tests_finished_total")
                   .Help("Test transfers, streams, ports and traces that ended (failed included)")
                   .Register(r);
  failed_ = &prometheus::BuildCounter()
                 .Name("plimsek_tests_failed_total")
                 .Help("Tests that ended otherwise than their protocol says, by reason")
                 .Register(r);
  reports_ = &prometheus::BuildCounter()
                  .Name("plimsek_reports_stored_total")
                  .Help("Reports stored, by the plugin they name")
                  .Register(r);
  bytes_ = &prometheus::BuildCounter()
                .Name("plimsek_bytes_total")
                .Help("Test payload moved: download is server to client")
                .Register(r);
  rates_ = &prometheus::BuildHistogram()
                .Name("plimsek_transfer_rate_bits_per_second")
                .Help("Rates of speed transfers as the server measured them")
                .Register(r);
  refusals_ = &prometheus::BuildCounter()
                   .Name("plimsek_refusals_total")
                   .Help("Requests refused, by reason")
                   .Register(r);
  store_seconds_ = &prometheus::BuildHistogram()
                        .Name("plimsek_store_operation_seconds")
                        .Help("Time of store operations, retries included")
                        .Register(r);
  store_errors_ = &prometheus::BuildCounter()
                       .Name("plimsek_store_errors_total")
                       .Help("Store operations that did not succeed")
                       .Register(r);
  connections_ = &prometheus::BuildGauge()
                      .Name("plimsek_open_connections")
                      .Help("Open TCP connections, by listener")
                      .Register(r);
  // A gauge without labels has one child, which is created here with Add({}) so that setters never
  // need a label lookup.
  store_available_ = &prometheus::BuildGauge()
                          .Name("plimsek_store_available")
                          .Help("1 while the report store answers")
                          .Register(r)
                          .Add({});
  // Starts at 1, so the store counts as answering until StoreAvailability reports otherwise.
  store_available_->Set(1);
  draining_ = &prometheus::BuildGauge()
                   .Name("plimsek_draining")
                   .Help("1 once SIGTERM asked the server to finish its tests and stop")
                   .Register(r)
                   .Add({});
  ready_ = &prometheus::BuildGauge()
                .Name("plimsek_ready")
                .Help("1 while /readyz answers 200")
                .Register(r)
                .Add({});
  threads_ = &prometheus::BuildGauge()
                  .Name("plimsek_threads")
                  .Help("Threads of the server process")
                  .Register(r)
                  .Add({});
  // Caches each kind's running gauge in running_, so TestStarted and TestEnded index an array
  // instead of looking up a label set. The test shows the effect: kind "route" reports finished 0
  // without ever ending.
  for (int k = 0; k < kTestKinds; ++k) {
    const std::string kind(TestKindName(static_cast<TestKind>(k)));
    running_[static_cast<size_t>(k)] = &running_family_->Add({{"kind", kind}});
    // Every kind shows from the first scrape, so that a rate over it starts at 0.
    finished_->Add({{"kind", kind}});
  }
  // Both byte directions report 0 from the first scrape, for the same reason as the kinds.
  for (Direction d : {Direction::kDownload, Direction::kUpload}) {
    bytes_->Add({{"direction", DirectionName(d)}});
  }
  // Creation counts as activity, so Idle's quiet period runs from construction. The test waits 30
  // ms before it expects an idle server.
  Touch();
}

ServerMetrics::~ServerMetrics() = default;

// Stored under the mutex. Text() copies the callback out before it calls it.
void ServerMetrics::SetSnapshotSource(std::function<Snapshot()> source) {
  MutexLock lock(&mutex_);
  snapshot_ = std::move(source);
}

void ServerMetrics::SetStoreWatcher(std::function<void(bool, std::string_view)> watcher) {
  MutexLock lock(&mutex_);
  store_watcher_ = std::move(watcher);
}

// Moves only the global time. The per-kind times change only through Touch(kind).
void ServerMetrics::Touch() {
  last_activity_ns_.store(NowNs());
}

// Both stores use the same `now`, so a kind's time never runs ahead of the global one.
void ServerMetrics::Touch(TestKind kind) {
  const int64_t now = NowNs();
  kind_activity_ns_[static_cast<size_t>(kind)].store(now);
  last_activity_ns_.store(now);
}

// Any activity within `quiet` means not idle. After that, each kind that has tests running must be
// a receiving stream that has been silent for at least `stalled`. For example, with quiet and
// stalled both 20 ms and one voip upload begun 30 ms ago with no datagrams since, both checks pass
// and the result is true. A running download returns false however long it is quiet.
bool ServerMetrics::Idle(std::chrono::milliseconds quiet, std::chrono::milliseconds stalled) const {
  const int64_t now = NowNs();
  if (now - last_activity_ns_.load() < std::chrono::nanoseconds(quiet).count()) return false;
  for (int k = 0; k < kTestKinds; ++k) {
    if (running_count_[static_cast<size_t>(k)].load() == 0) continue;
    const auto kind = static_cast<TestKind>(k);
    // Transfers, sending streams, ports and traces end by themselves (a closed connection, a
    // time limit); only a receiving stream can wait for a client that has gone.
    const bool may_stall = kind == TestKind::kVoipUpload || kind == TestKind::kCapacityUpstream;
    if (!may_stall) return false;
    const int64_t silent = now - kind_activity_ns_[static_cast<size_t>(k)].load();
    if (silent < std::chrono::nanoseconds(stalled).count()) return false;
  }
  return true;
}

// Turns the stored nanoseconds back into a steady_clock time_point. This holds because NowNs
// counts from that clock's own epoch.
std::chrono::steady_clock::time_point ServerMetrics::last_activity() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_activity_ns_.load()));
}

// The gauge is for export, while the atomics serve running() and Idle(). Touch(kind) makes the
// start the stream's latest activity, so a receiving stream that has just begun is not yet counted
// as stalled.
void ServerMetrics::TestStarted(TestKind kind) {
  running_[static_cast<size_t>(kind)]->Increment();
  running_count_[static_cast<size_t>(kind)].fetch_add(1);
  running_total_.fetch_add(1);
  Touch(kind);
}

// Mirrors TestStarted step for step. Each start must be paired with exactly one end for the counts
// to return to zero.
void ServerMetrics::TestEnded(TestKind kind) {
  running_[static_cast<size_t>(kind)]->Decrement();
  running_count_[static_cast<size_t>(kind)].fetch_sub(1);
  running_total_.fetch_sub(1);
  Touch(kind);
}

// Changes no count. It only refreshes the kind's time and the global time, and that is what keeps
// a receiving stream that still gets datagrams from looking stalled.
void ServerMetrics::SessionActive(TestKind kind) {
  Touch(kind);
}

// Every line counts as activity, refusals included. Family::Add finds an existing child when the
// labels match, so calling it repeatedly acts as a lookup. For example, download lines of 1000 and
// 10 bytes ending "STOP" and "stopping" give finished 2, failed{stopping} 1 and bytes 1010.
void ServerMetrics::Observe(const RequestLogEntry& entry) {
  Touch();
  const LogObservation o = ClassifyLogEntry(entry);
  if (o.ended) {
    const std::string kind(TestKindName(*o.ended));
    finished_->Add({{"kind", kind}}).Increment();
    if (!o.failure.empty()) failed_->Add({{"kind", kind}, {"reason", o.failure}}).Increment();
  }
  // A zero byte count adds nothing. The direction series already exist from the constructor.
  if (o.direction && o.bytes > 0) {
    bytes_->Add({{"direction", DirectionName(*o.direction)}})
        .Increment(static_cast<double>(o.bytes));
  }
  if (o.direction && o.rate_bps) {
    rates_->Add({{"direction", DirectionName(*o.direction)}}, RateBuckets()).Observe(*o.rate_bps);
  }
  if (!o.refusal.empty()) refusals_->Add({{"reason", o.refusal}}).Increment();
}

// PluginLabel maps the name to a label value. In the test an unknown name such as "<injected>" is
// reported as "other".
void ServerMetrics::ReportStored(std::string_view plugin) {
  reports_->Add({{"plugin", PluginLabel(plugin)}}).Increment();
}

// The duration is observed whether the operation succeeded or failed. Only a failure also counts
// as an error.
void ServerMetrics::StoreOperationDone(StoreOperation operation, double seconds, bool ok) {
  const std::string name(StoreOperationName(operation));
  store_seconds_->Add({{"operation", name}}, StoreBuckets()).Observe(seconds);
  if (!ok) store_errors_->Add({{"operation", name}}).Increment();
}

// The gauge is set first. The watcher is then copied under the lock and called outside it, so a
// watcher that logs, or that calls SetStoreWatcher, does not run while mutex_ is held.
void ServerMetrics::StoreAvailability(bool available, std::string_view reason) {
  store_available_->Set(available ? 1 : 0);
  std::function<void(bool, std::string_view)> watcher;
  {
    MutexLock lock(&mutex_);
    watcher = store_watcher_;
  }
  if (watcher) watcher(available, reason);
}

// Without a snapshot source, ready and draining keep their initial 0 and no connection series is
// created. Only the listeners named in a snapshot are set.
std::string ServerMetrics::Text() {
  std::function<Snapshot()> source;
  {
    MutexLock lock(&mutex_);
    source = snapshot_;
  }
  if (source) {
    const Snapshot snapshot = source();
    for (const auto& [listener, count] : snapshot.open_connections) {
      connections_->Add({{"listener", listener}}).Set(count);
    }
    ready_->Set(snapshot.ready ? 1 : 0);
    draining_->Set(snapshot.draining ? 1 : 0);
  }
  // Read again at every scrape, so the value is current when scraped.
  threads_->Set(ProcessThreads());
  // Collect gathers every registered family, and the serializer renders them as exposition text.
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace zorvi::testserver
