// Worker threads of engine tests: a joinable thread slot, the running flag it clears, and
// StartTestThread.
//
// Ownership: a WorkerThread owns its std::thread and joins it on destruction, so nothing that
// the thread uses may be destroyed before the slot is (put the slot last in a record, or Join
// it first).
// Thread safety: a slot is started and joined by its owner's thread; the running flag may be
// read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace zorvi::engine {

// A running flag: 1 while a worker runs; its waiters wake as soon as it is cleared.
void SetRunning(std::atomic<int32_t>* flag);
void ClearRunning(std::atomic<int32_t>* flag);
void WaitWhileRunning(const std::atomic<int32_t>* flag);

class WorkerThread {
 public:
  WorkerThread() = default;
  ~WorkerThread() { Join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Joins a previous thread, then starts procedure on a new one. False when the thread cannot
  // be created.
  bool Start(std::function<void()> procedure);
  void Join();
  bool joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Starts procedure on slot. With a running flag: the flag is set before the thread starts and
// cleared when the procedure returns, as the thread's last action. On failure writes
// "StartThread failed\n", clears the flag and returns false (the caller sets status 8 and last
// error -18). With wait set, returns only after the flag is clear again.
bool StartTestThread(WorkerThread* slot, std::atomic<int32_t>* running,
                     std::function<void()> procedure, bool wait);

// Makes every later thread creation fail (true) or work again (false). For tests.
void SetThreadStartFailureForTesting(bool fail);

}  // namespace zorvi::engine
