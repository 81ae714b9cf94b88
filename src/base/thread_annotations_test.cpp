/*
 * Checks that CondVar waits work with Mutex and MutexLock. Box guards one value: Put writes it and
 * wakes all waiters, WaitFor blocks until the value matches, and WaitBriefly gives up after 20 ms.
 */
#include "base/thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zorvi {
namespace {

class Box {
 public:
  void Put(int v) {
    MutexLock lock(&mutex_);
    value_ = v;
    changed_.NotifyAll();
  }
  int WaitFor(int wanted) {
    MutexLock lock(&mutex_);
    // The predicate is annotated REQUIRES(mutex_) so the analysis accepts reading value_. The wait
    // calls it with the mutex held.
    changed_.Wait(&mutex_, [&]() REQUIRES(mutex_) { return value_ == wanted; });
    return value_;
  }
  bool WaitBriefly(int wanted) {
    MutexLock lock(&mutex_);
    return changed_.WaitFor(&mutex_, std::chrono::milliseconds(20),
                            [&]() REQUIRES(mutex_) { return value_ == wanted; });
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  int value_ GUARDED_BY(mutex_) = 0;
};

TEST(ThreadAnnotationsTest, CondVarWaitsForTheGuardedValue) {
  Box box;
  std::thread writer([&] { box.Put(3); });
  EXPECT_EQ(box.WaitFor(3), 3);
  writer.join();
  // After the writer has joined, the value is 3. Waiting for 4 runs out the 20 ms and answers
  // false, while waiting for 3 is true at once.
  EXPECT_FALSE(box.WaitBriefly(4));
  EXPECT_TRUE(box.WaitBriefly(3));
}

}  // namespace
}  // namespace zorvi
