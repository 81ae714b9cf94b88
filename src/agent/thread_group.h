// Threads that run on their own (test threads, file threads) but must all be joined before
// what they use goes away.
//
// Start runs a function on a new thread; finished threads are joined the next time a thread
// starts or when Reap is called, so the group never grows without bound; JoinAll waits for all.
// Thread safety: any thread may Start; JoinAll must not be called from one of the group's
// threads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/thread_annotations.h"

namespace zorvi::agent {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { JoinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // False when the thread cannot be created (or memory for it runs out). A function that runs
  // out of memory ends its thread with a log line; nothing escapes the thread.
  bool Start(std::function<void()> fn) EXCLUDES(mutex_);
  // Waits at most timeout_ms until no thread of the group runs; true when none does.
  bool WaitIdle(int timeout_ms) EXCLUDES(mutex_);
  void Reap() EXCLUDES(mutex_);
  void JoinAll() EXCLUDES(mutex_);
  size_t running() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::agent
