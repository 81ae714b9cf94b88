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
#include <mutex>
#include <thread>

namespace zorvi::agent {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { JoinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // False when the thread cannot be created.
  bool Start(std::function<void()> fn);
  void Reap();
  void JoinAll();
  size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace zorvi::agent
