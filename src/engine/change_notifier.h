// A change count that a thread can sleep on, and the engine's one instance of it.
//
// The run sequence turns an engine test's status and progress into page messages. Rather than
// read them every few milliseconds for the whole test, it keeps the sequence number it saw
// before reading and sleeps until the number moves on: every write that changes a test's
// status bumps TestChanges(), through NotifyingAtomic, the type of that field (a stored value
// that a reader shows, such as a progress, can take the type too). So an idle test costs the
// reader no wake-ups.
//
// Ownership: TestChanges() lives for the whole process. Thread safety: every call may come from
// any thread. Bump never blocks for longer than a short, uncontended lock; a wait ends on the
// first bump after `seen` was read, or at its time limit, whichever comes first.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"

namespace zorvi::engine {

class ChangeNotifier {
 public:
  // No time limit for WaitForChange.
  static constexpr int kNoLimit = -1;

  uint64_t Sequence() const { return sequence_.load(std::memory_order_acquire); }

  // Moves the sequence on and wakes every waiter. The change that caused it must be written
  // before the call, so that a woken reader sees it.
  void Bump();

  // Returns once Sequence() differs from seen, or after timeout_ms (kNoLimit: no limit).
  // Answers the sequence at return; equal to seen means the time ran out.
  uint64_t WaitForChange(uint64_t seen, int timeout_ms);

 private:
  std::atomic<uint64_t> sequence_{0};
  Mutex mutex_;
  CondVar changed_;
};

// The engine's notifier for test status and progress. One test runs at a time, so one
// notifier serves it; a bump from another engine test only costs its reader a spare round.
ChangeNotifier& TestChanges();

// An atomic value whose changes bump TestChanges(): a store of the value already held does
// not, so a reader is woken only when what it shows would change. The operations are those
// of std::atomic that status and progress fields use.
template <class T>
class NotifyingAtomic {
 public:
  constexpr NotifyingAtomic() = default;
  constexpr explicit NotifyingAtomic(T value) : value_(value) {}
  NotifyingAtomic(const NotifyingAtomic&) = delete;
  NotifyingAtomic& operator=(const NotifyingAtomic&) = delete;

  T load(std::memory_order order = std::memory_order_seq_cst) const { return value_.load(order); }
  operator T() const { return load(); }  // NOLINT(google-explicit-constructor): as std::atomic

  void store(T value, std::memory_order order = std::memory_order_seq_cst) {
    exchange(value, order);
  }
  T operator=(T value) {  // NOLINT(misc-unconventional-assign-operator): as std::atomic
    store(value);
    return value;
  }
  T exchange(T value, std::memory_order order = std::memory_order_seq_cst) {
    const T before = value_.exchange(value, order);
    if (before != value) TestChanges().Bump();
    return before;
  }

 private:
  std::atomic<T> value_{};
};

}  // namespace zorvi::engine
