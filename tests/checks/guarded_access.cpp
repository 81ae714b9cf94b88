// The same counter with every access under its lock: the lock-annotation check accepts it.
#include "base/thread_annotations.h"

class Counter {
 public:
  void Add() {
    zorvi::MutexLock lock(&mutex_);
    ++count_;
  }
  int Peek() const {
    zorvi::MutexLock lock(&mutex_);
    return count_;
  }

 private:
  mutable zorvi::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

int Use() {
  Counter c;
  c.Add();
  return c.Peek();
}
