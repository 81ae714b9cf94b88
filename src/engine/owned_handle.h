// OwnedHandle: the owner of one engine handle (a test or a report), which it destroys through
// its family's Destroy call when it goes. Wrappers hold their engine tests and reports in these,
// so nothing is freed by hand and no path forgets one.
//
//   using OwnedSpeedTest = OwnedHandle<TestHandle, DestroySpeedTest>;
//   OwnedSpeedTest test;
//   CreateSpeedTest(..., test.Receive(), ...);   // any earlier test is destroyed first
//   StartSpeedTest(test.get(), 0);
//
// Thread safety: like a value, one thread at a time. Destroy itself terminates and joins the
// test's worker, so an OwnedHandle must not go while another thread is inside a call on the
// same handle. Failure: Destroy's answer is ignored (a handle it refuses was never live).
#pragma once

#include <utility>

namespace zorvi::engine {

template <typename Handle, int (*Destroy)(Handle)>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(Handle handle) : handle_(handle) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Destroys the held handle and hands out the empty slot for a Create call to fill.
  Handle* Receive() {
    Reset();
    return &handle_;
  }
  void Reset() {
    if (handle_ != nullptr) Destroy(std::exchange(handle_, nullptr));
  }

 private:
  Handle handle_ = nullptr;
};

}  // namespace zorvi::engine
