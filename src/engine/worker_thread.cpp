/*
 * Runs test procedures on a WorkerThread slot and tracks each one through an atomic running flag
 * that callers can block on. StartTestThread sets the flag before starting and wraps the procedure
 * so that the thread clears and notifies the flag last. If the start fails, it clears the flag
 * itself. Start joins any earlier thread first, and a test switch can force thread creation to
 * fail.
 */
#include "engine/worker_thread.h"

#include <system_error>

#include "engine/engine_log.h"

namespace zorvi::engine {
namespace {
std::atomic<bool> g_fail_thread_start{false};
}  // namespace

void SetRunning(std::atomic<int32_t>* flag) {
  flag->store(1, std::memory_order_release);
}

void ClearRunning(std::atomic<int32_t>* flag) {
  flag->store(0, std::memory_order_release);
  // The store comes before the notify, so woken waiters read 0.
  flag->notify_all();
}

void WaitWhileRunning(const std::atomic<int32_t>* flag) {
  for (int32_t v = flag->load(std::memory_order_acquire); v != 0;
       v = flag->load(std::memory_order_acquire)) {
    // wait returns once the value differs from v; the loop re-reads, so only 0 ends it.
    flag->wait(v, std::memory_order_acquire);
  }
}

bool WorkerThread::Start(std::function<void()> procedure) {
  Join();
  // Checked before creating the thread, so tests can reach the failure path.
  if (g_fail_thread_start.load()) return false;
  try {
    thread_ = std::thread(std::move(procedure));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void WorkerThread::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A worker that ends its own test cannot join itself; it is on its way out.
    thread_.detach();
    return;
  }
  thread_.join();
}

bool StartTestThread(WorkerThread* slot, std::atomic<int32_t>* running,
                     std::function<void()> procedure, bool wait) {
  if (running != nullptr) SetRunning(running);
  bool started = slot->Start([running, procedure = std::move(procedure)] {
    procedure();
    if (running != nullptr) ClearRunning(running);
  });
  if (!started) {
    LogWrite("StartThread failed\n");
    if (running != nullptr) ClearRunning(running);
    return false;
  }
  if (wait && running != nullptr) WaitWhileRunning(running);
  return true;
}

void SetThreadStartFailureForTesting(bool fail) {
  g_fail_thread_start.store(fail);
}

}  // namespace zorvi::engine
