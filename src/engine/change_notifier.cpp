#include "engine/change_notifier.h"

#include <chrono>

namespace zorvi::engine {

void ChangeNotifier::Bump() {
  // The increment happens under the lock: a waiter checks the sequence under the same lock
  // before it sleeps, so it either sees the new number or is already asleep and is woken.
  MutexLock lock(&mutex_);
  sequence_.fetch_add(1, std::memory_order_acq_rel);
  changed_.NotifyAll();
}

uint64_t ChangeNotifier::WaitForChange(uint64_t seen, int timeout_ms) {
  MutexLock lock(&mutex_);
  const auto moved = [this, seen] { return sequence_.load(std::memory_order_acquire) != seen; };
  if (timeout_ms == kNoLimit) {
    changed_.Wait(&mutex_, moved);
  } else if (timeout_ms > 0) {
    changed_.WaitFor(&mutex_, std::chrono::milliseconds(timeout_ms), moved);
  }
  return sequence_.load(std::memory_order_acquire);
}

ChangeNotifier& TestChanges() {
  // Never destroyed: a worker that outlives main's return may still write a status.
  static ChangeNotifier* const notifier = new ChangeNotifier();
  return *notifier;
}

}  // namespace zorvi::engine
