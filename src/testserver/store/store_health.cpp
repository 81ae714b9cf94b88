/*
 * Tracks availability with an atomic flag and a reason guarded by a mutex, and notifies events_
 * outside the lock only when the flag actually flips.
 */
#include "testserver/store/store_health.h"

namespace zorvi::testserver {

void StoreHealth::Up() {
  {
    MutexLock lock(&mutex_);
    reason_.clear();
  }
  // exchange returns the old value, so only an Up that follows a Down reports anything.
  if (!available_.exchange(true) && events_ != nullptr) events_->StoreAvailability(true, "");
}

void StoreHealth::Down(const std::string& reason) {
  {
    MutexLock lock(&mutex_);
    reason_ = reason;
  }
  if (available_.exchange(false) && events_ != nullptr) events_->StoreAvailability(false, reason);
}

std::string StoreHealth::reason() const {
  MutexLock lock(&mutex_);
  return reason_;
}

void StoreHealth::Timer::Done(bool ok) const {
  if (events_ == nullptr) return;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
  events_->StoreOperationDone(operation_, took.count(), ok);
}

}  // namespace zorvi::testserver
