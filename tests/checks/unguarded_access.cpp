// Seeded violation for the lock-annotation check: a guarded counter read without its lock.
#include "base/thread_annotations.h"

class Counter {
 public:
  void Add() {
    zorvi::MutexLock lock(&mutex_);
    ++count_;
  }
  int Peek() const { return count_; }  // no lock held: the analysis must refuse this

 private:
  mutable zorvi::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

int Use() {
  Counter c;
  c.Add();
  return c.Peek();
}
