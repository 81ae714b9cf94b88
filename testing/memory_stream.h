// In-memory streams for feeding protocol code from memory.
//
// ScriptedStream: reads hand out queued input, at most max_chunk bytes per read (so any split of
// the bytes can be forced), and report a time-out (0) when the queue is empty, or the end (-1)
// once EndInput was called. Writes are captured. FailAfter(n) makes every operation after the
// first n return -1, to reach each failure point of the code under test.
//
// StreamPair: two connected ends with blocking reads, for code that runs its own thread.
//
// Thread safety: all members are safe to call from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "platform/stream.h"

namespace zorvi::testing {

class ScriptedStream final : public platform::Stream {
 public:
  ScriptedStream() = default;

  // Queues bytes; each call is a separate piece that no single read crosses.
  void QueueInput(std::string bytes);
  // After the queued input, reads report the end.
  void EndInput();
  // At most n bytes per read (0: no limit).
  void SetMaxChunk(size_t n);
  // Operations after the first n (reads and writes counted together) fail with -1.
  void FailAfter(int n);

  std::string written() const;
  bool closed() const;
  int operations() const;

  int Read(void* buffer, size_t size, int timeout_ms) override;
  int Write(const void* data, size_t size, int timeout_ms) override;
  void Close() override;

 private:
  bool CountOperationLocked() REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::deque<std::string> input_ GUARDED_BY(mutex_);
  bool end_ GUARDED_BY(mutex_) = false;
  size_t max_chunk_ GUARDED_BY(mutex_) = 0;
  int fail_after_ GUARDED_BY(mutex_) = -1;
  int operations_ GUARDED_BY(mutex_) = 0;
  std::string written_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Two connected ends: what one writes the other reads, in order.
std::pair<std::unique_ptr<platform::Stream>, std::unique_ptr<platform::Stream>> MakeStreamPair();

}  // namespace zorvi::testing
