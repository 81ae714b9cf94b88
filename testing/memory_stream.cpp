/*
 * Implements ScriptedStream, where every call takes its single mutex_, and the crosswise in-memory
 * ends built by MakeStreamPair. A ScriptedStream read takes bytes from the front piece of input_,
 * and a write appends to written_; both are counted first by CountOperationLocked. Each pair end
 * reads one shared Pipe and writes the other.
 */
#include "testing/memory_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zorvi::testing {

void ScriptedStream::QueueInput(std::string bytes) {
  MutexLock lock(&mutex_);
  // An empty piece is not queued, so it never costs a read.
  if (!bytes.empty()) input_.push_back(std::move(bytes));
}

void ScriptedStream::EndInput() {
  MutexLock lock(&mutex_);
  end_ = true;
}

void ScriptedStream::SetMaxChunk(size_t n) {
  MutexLock lock(&mutex_);
  max_chunk_ = n;
}

void ScriptedStream::FailAfter(int n) {
  MutexLock lock(&mutex_);
  fail_after_ = n;
}

std::string ScriptedStream::written() const {
  MutexLock lock(&mutex_);
  return written_;
}

bool ScriptedStream::closed() const {
  MutexLock lock(&mutex_);
  return closed_;
}

int ScriptedStream::operations() const {
  MutexLock lock(&mutex_);
  return operations_;
}

bool ScriptedStream::CountOperationLocked() {
  ++operations_;
  // Example: with fail_after_ 2, operations 1 and 2 pass and 3 onward fail; -1 never fails. Failed
  // operations are still counted.
  return fail_after_ < 0 || operations_ <= fail_after_;
}

int ScriptedStream::Read(void* buffer, size_t size, int /*timeout_ms*/) {
  MutexLock lock(&mutex_);
  // A closed stream fails before counting, so calls after Close do not change operations().
  if (closed_ || !CountOperationLocked()) return -1;
  // The end is reported only after all queued input has been drained.
  if (input_.empty()) return end_ ? -1 : 0;
  std::string& front = input_.front();
  size_t n = std::min(size, front.size());
  // Example: size 100, a 10-byte piece and max_chunk 4 give reads of 4, 4 and 2.
  if (max_chunk_ != 0) n = std::min(n, max_chunk_);
  std::memcpy(buffer, front.data(), n);
  front.erase(0, n);
  if (front.empty()) input_.pop_front();
  return static_cast<int>(n);
}

int ScriptedStream::Write(const void* data, size_t size, int /*timeout_ms*/) {
  MutexLock lock(&mutex_);
  if (closed_ || !CountOperationLocked()) return -1;
  written_.append(static_cast<const char*>(data), size);
  return static_cast<int>(size);
}

void ScriptedStream::Close() {
  MutexLock lock(&mutex_);
  closed_ = true;
}

namespace {

// One direction of a pair.
struct Pipe {
  Mutex mutex;
  CondVar cv;
  std::string bytes GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
};

class PairEnd final : public platform::Stream {
 public:
  PairEnd(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PairEnd() override { Close(); }

  int Read(void* buffer, size_t size, int timeout_ms) override {
    MutexLock lock(&in_->mutex);
    // A negative timeout waits 0 ms; the wait ends early once bytes arrive or the pipe closes.
    in_->cv.WaitFor(&in_->mutex, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                    [&]() REQUIRES(in_->mutex) { return !in_->bytes.empty() || in_->closed; });
    if (!in_->bytes.empty()) {
      size_t n = std::min(size, in_->bytes.size());
      std::memcpy(buffer, in_->bytes.data(), n);
      in_->bytes.erase(0, n);
      return static_cast<int>(n);
    }
    // Bytes written before a close are still delivered; the -1 comes only after they are drained.
    return in_->closed ? -1 : 0;
  }

  int Write(const void* data, size_t size, int /*timeout_ms*/) override {
    MutexLock lock(&out_->mutex);
    if (out_->closed) return -1;
    out_->bytes.append(static_cast<const char*>(data), size);
    out_->cv.NotifyAll();
    return static_cast<int>(size);
  }

  void Close() override {
    // Both directions close, so the peer's reads end with -1 and its writes fail; the destructor
    // calls this too.
    for (Pipe* p : {in_.get(), out_.get()}) {
      MutexLock lock(&p->mutex);
      p->closed = true;
      p->cv.NotifyAll();
    }
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

}  // namespace

std::pair<std::unique_ptr<platform::Stream>, std::unique_ptr<platform::Stream>> MakeStreamPair() {
  auto a_to_b = std::make_shared<Pipe>();
  auto b_to_a = std::make_shared<Pipe>();
  // The first end reads b_to_a and writes a_to_b, and the second the reverse.
  return {std::make_unique<PairEnd>(b_to_a, a_to_b), std::make_unique<PairEnd>(a_to_b, b_to_a)};
}

}  // namespace zorvi::testing
