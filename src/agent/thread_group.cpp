#include "agent/thread_group.h"

#include <system_error>

namespace zorvi::agent {

bool ThreadGroup::Start(std::function<void()> fn) {
  Reap();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t;
  try {
    t = std::thread([fn = std::move(fn), done] {
      fn();
      done->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return false;
  }
  MutexLock lock(&mutex_);
  entries_.push_back(Entry{std::move(t), std::move(done)});
  return true;
}

void ThreadGroup::Reap() {
  std::list<Entry> finished;
  {
    MutexLock lock(&mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.splice(finished.end(), entries_, it++);
      } else {
        ++it;
      }
    }
  }
  for (Entry& e : finished) e.thread.join();
}

void ThreadGroup::JoinAll() {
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
