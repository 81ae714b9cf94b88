// A store's view of its database: reachable or not (and why), told to the watcher only when it
// changes, and the time and outcome of each operation.
//
// Thread safety: every method from any thread. Failure: none.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "base/thread_annotations.h"
#include "testserver/common/service_events.h"

namespace zorvi::testserver {

class StoreHealth {
 public:
  explicit StoreHealth(ServiceEvents* events) : events_(events) {}

  void Up();
  void Down(const std::string& reason);
  bool available() const { return available_.load(); }
  std::string reason() const;

  // Times one operation from construction to Done.
  class Timer {
   public:
    Timer(const StoreHealth& health, StoreOperation operation)
        : events_(health.events_),
          operation_(operation),
          start_(std::chrono::steady_clock::now()) {}
    void Done(bool ok) const;

   private:
    ServiceEvents* events_;
    StoreOperation operation_;
    std::chrono::steady_clock::time_point start_;
  };

 private:
  ServiceEvents* const events_;
  std::atomic<bool> available_{true};
  mutable Mutex mutex_;
  std::string reason_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::testserver
