// What the services tell whoever watches the server as a whole (its metrics and its draining):
// that a test's transfer or stream began, is alive or ended, and how long a store operation
// took.
//
// How a transfer ended (its bytes, its end and a refusal's reason) is in the request log entry
// every service writes anyway; the watcher reads that too, so the services name each outcome
// in one place only. What the log cannot tell is what is running now: a service holds a
// RunningTest for as long as a transfer, stream, open port or trace lasts.
//
// Ownership: the watcher belongs to the server, which outlives every service; services hold a
// plain pointer (null: nobody watches). Thread safety: every call may come from any thread at
// once; implementations serialise or use atomics. Failure: none.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvi::testserver {

// What runs, at the granularity the server sees: one transfer, stream, port or trace.
enum class TestKind {
  kSpeedDownload,
  kSpeedUpload,
  kCapacityDownstream,
  kCapacityUpstream,
  kVoipUpload,
  kVoipDownload,
  kFirewall,
  kRoute,
};
inline constexpr int kTestKinds = 8;

// The label a kind has in metrics and logs.
std::string_view TestKindName(TestKind kind);

enum class StoreOperation { kAddReport, kAddLogMessage, kRead, kConnect };
std::string_view StoreOperationName(StoreOperation operation);

class ServiceEvents {
 public:
  virtual ~ServiceEvents() = default;
  virtual void TestStarted(TestKind kind) = 0;
  virtual void TestEnded(TestKind kind) = 0;
  // A datagram of a running stream arrived. Streams the server receives (the VoIP upload, the
  // capacity upstream) have no end of their own when a client vanishes; one that has been
  // silent a while no longer holds up a drain.
  virtual void SessionActive(TestKind kind) = 0;
  // A report of this plugin (as the body names it: network text) was stored.
  virtual void ReportStored(std::string_view plugin) = 0;
  // One store operation (all its retries included) and whether it succeeded.
  virtual void StoreOperationDone(StoreOperation operation, double seconds, bool ok) = 0;
  // The store became reachable (true) or went away (false), with the reason.
  virtual void StoreAvailability(bool available, std::string_view reason) = 0;
};

// Marks one kind of test as running from construction to destruction. Movable, so that it can
// live in a session record of a table; a moved-from or default one marks nothing.
class RunningTest {
 public:
  RunningTest() = default;
  RunningTest(ServiceEvents* events, TestKind kind) : events_(events), kind_(kind) {
    if (events_ != nullptr) events_->TestStarted(kind_);
  }
  ~RunningTest() { End(); }
  RunningTest(RunningTest&& other) noexcept : events_(other.events_), kind_(other.kind_) {
    other.events_ = nullptr;
  }
  RunningTest& operator=(RunningTest&& other) noexcept {
    if (this != &other) {
      End();
      events_ = other.events_;
      kind_ = other.kind_;
      other.events_ = nullptr;
    }
    return *this;
  }
  RunningTest(const RunningTest&) = delete;
  RunningTest& operator=(const RunningTest&) = delete;

  // Ends the mark before destruction (a stream that finished but whose record stays).
  void End() {
    if (events_ != nullptr) events_->TestEnded(kind_);
    events_ = nullptr;
  }

 private:
  ServiceEvents* events_ = nullptr;
  TestKind kind_ = TestKind::kSpeedDownload;
};

}  // namespace zorvi::testserver
