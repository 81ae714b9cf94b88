/*
 * Runs functions on tracked threads, each paired in a mutex-guarded list with a shared done flag
 * that the thread sets as its last step. Start first joins finished threads through Reap, and
 * JoinAll joins everything. Joins happen outside the lock, on entries moved out of the list.
 */
#include "agent/thread_group.h"

#include <chrono>
#include <new>
#include <system_error>

#include "platform/agent_log.h"

namespace zorvi::agent {

bool ThreadGroup::Start(std::function<void()> fn) {
  Reap();
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    MutexLock lock(&mutex_);
    // The entry first, so that a failure to create the thread leaves nothing half-made.
    entries_.push_back(Entry{std::thread(), done});
    try {
      entries_.back().thread = std::thread([fn = std::move(fn), done] {
        try {
          fn();
        } catch (const std::bad_alloc&) {
          // A worker that runs out of memory ends; the process and the other workers go on.
          platform::AgentLog("Worker thread out of memory\n");
        }
        // Set only after fn returns, so a thread Reap sees as done is exiting and its join is
        // brief.
        done->store(true, std::memory_order_release);
      });
    } catch (...) {
      // An empty std::thread left in the list would make a later join throw.
      entries_.pop_back();
      throw;
    }
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool ThreadGroup::WaitIdle(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ThreadGroup::Reap() {
  std::list<Entry> finished;
  {
    MutexLock lock(&mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        // it++ steps past the node before splice moves it out of entries_.
        finished.splice(finished.end(), entries_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Entry& e : finished) e.thread.join();
}

void ThreadGroup::JoinAll() {
  // Loops because threads started during the joins land in the emptied entries_.
  for (;;) {
    std::list<Entry> all;
    {
      MutexLock lock(&mutex_);
      all.swap(entries_);
    }
    if (all.empty()) return;
    for (Entry& e : all) e.thread.join();
  }
}

size_t ThreadGroup::running() const {
  MutexLock lock(&mutex_);
  size_t n = 0;
  for (const Entry& e : entries_) n += e.done->load() ? 0 : 1;
  return n;
}

}  // namespace zorvi::agent
