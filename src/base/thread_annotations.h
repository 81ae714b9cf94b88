// What a lock guards, said so that clang's thread-safety analysis (-Wthread-safety) checks it
// at every build: members are GUARDED_BY their mutex, functions that expect a lock held
// REQUIRES it, and Mutex / MutexLock are the annotated lock types the analysis follows.
// With other compilers the macros are empty and Mutex is a plain std::mutex.
//
// Thread safety: Mutex is a mutex. Failure: none (std::mutex's own).
#ifndef ZORVI_BASE_THREAD_ANNOTATIONS_H_
#define ZORVI_BASE_THREAD_ANNOTATIONS_H_

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZORVI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORVI_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZORVI_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZORVI_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZORVI_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZORVI_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZORVI_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZORVI_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZORVI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZORVI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZORVI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZORVI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZORVI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZORVI_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZORVI_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZORVI_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zorvi {

// std::mutex with the annotations the analysis needs.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // For std::condition_variable waits only (CondVar below): not seen by the analysis.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() RELEASE() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mutex_;
};

// A condition variable waited on with a Mutex held (the caller holds it through MutexLock).
// The wait releases and retakes the mutex inside, as std::condition_variable does; to the
// analysis the mutex stays held throughout, which is what the caller's code may assume.
class CondVar {
 public:
  void Wait(Mutex* mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->native(), std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // ready is annotated with the caller's name for the mutex (REQUIRES(mutex_)), which the
  // analysis cannot match to `mutex` here; so the standard library's wait calls it, as in
  // WaitFor below, and not this header's code.
  template <typename Predicate>
  void Wait(Mutex* mutex, Predicate ready) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->native(), std::adopt_lock);
    cv_.wait(lock, ready);
    lock.release();
  }
  // Answers false when the time ran out.
  template <typename Duration>
  bool WaitFor(Mutex* mutex, Duration limit) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->native(), std::adopt_lock);
    const bool woken = cv_.wait_for(lock, limit) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // Answers ready() as it was when the wait ended (false: the time ran out first).
  template <typename Duration, typename Predicate>
  bool WaitFor(Mutex* mutex, Duration limit, Predicate ready) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->native(), std::adopt_lock);
    const bool result = cv_.wait_for(lock, limit, ready);
    lock.release();
    return result;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace zorvi

#endif  // ZORVI_BASE_THREAD_ANNOTATIONS_H_
