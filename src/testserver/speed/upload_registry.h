// HTTP-mode uploads: createupload hands out an id, the upload POST for that id counts its body
// into the record, and getupload reads the counts and statistics back.
//
// The agent asks for the report while its POST connection is still open (it closes it only
// after the report), so the report cannot wait for the body's end. It waits instead until the
// upload has settled: finished, or idle — the receiver has seen no bytes for a moment and has
// published statistics taken after its last byte. That wait is bounded, so a report for an
// upload that never began comes after the bound, empty.
//
// Memory and time are bounded: at most max_uploads records at once, each record's timeline
// bounded (ByteTimeline), and a record that is not receiving goes keep_for after its last
// activity. When all places are taken by records that may not go yet, Create refuses.
//
// Ownership: records are shared between the registry and the handlers using them; a record
// outlives its removal from the registry while a handler holds it. Thread safety: every member
// of both classes may be called from any thread. Failure: Create answers an empty id; Find null.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "testserver/speed/byte_timeline.h"

namespace zorvi::testserver {

class Upload {
 public:
  using Clock = std::chrono::steady_clock;

  Upload(size_t max_ms, Clock::time_point now);

  // The POST's receiver claims the record; false when another one did before.
  bool BeginReceiving();
  void AddBytes(int64_t now_ms, uint64_t bytes);
  // The receiver has had no bytes for a while; statistics taken since then.
  void MarkIdle(std::string statistics);
  void Finish(std::string statistics);

  struct Report {
    ByteTimeline timeline{0};
    std::string statistics;  // empty until the receiver published some
  };
  // Waits until the record settled, at most max_wait (or until the registry shuts down), and
  // copies it.
  Report WaitSettled(std::chrono::milliseconds max_wait);

  bool receiving() const;
  Clock::time_point last_activity() const;
  void Shutdown();

 private:
  enum class State { kCreated, kReceiving, kFinished };

  bool SettledLocked() const REQUIRES(mutex_);

  mutable Mutex mutex_;
  CondVar changed_;
  State state_ GUARDED_BY(mutex_) = State::kCreated;
  bool idle_ GUARDED_BY(mutex_) = false;
  bool shutdown_ GUARDED_BY(mutex_) = false;
  ByteTimeline timeline_ GUARDED_BY(mutex_);
  std::string statistics_ GUARDED_BY(mutex_);
  Clock::time_point last_activity_ GUARDED_BY(mutex_);
};

class UploadRegistry {
 public:
  using NowFn = std::function<Upload::Clock::time_point()>;

  // now: the clock that ages records (tests move it by hand).
  UploadRegistry(size_t max_uploads, size_t max_ms, std::chrono::milliseconds keep_for,
                 NowFn now = Upload::Clock::now);

  // A new record's id (16 lower-case hexadecimal digits); empty when no place is free.
  std::string Create();
  std::shared_ptr<Upload> Find(std::string_view id);
  // Wakes every waiting report; later waits return at once.
  void Shutdown();
  size_t size() const;

 private:
  void DropExpiredLocked(Upload::Clock::time_point now) REQUIRES(mutex_);

  const size_t max_uploads_;
  const size_t max_ms_;
  const std::chrono::milliseconds keep_for_;
  const NowFn now_;
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<Upload>, std::less<>> uploads_ GUARDED_BY(mutex_);
  std::mt19937_64 random_ GUARDED_BY(mutex_);
  bool shutdown_ GUARDED_BY(mutex_) = false;
};

}  // namespace zorvi::testserver
