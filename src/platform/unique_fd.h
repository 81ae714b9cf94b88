// UniqueFd: the one owner of a file descriptor (socket, pipe, file, lock). It closes the
// descriptor when it goes; moves hand ownership on; copying is not allowed.
//
// Thread safety: a UniqueFd belongs to one thread at a time, like any value; get() may be read
// by other threads that the owner outlives (a listener's descriptor polled by its thread).
// Failure: close errors are ignored (the descriptor is gone either way).
#ifndef ZORVI_PLATFORM_UNIQUE_FD_H_
#define ZORVI_PLATFORM_UNIQUE_FD_H_

namespace zorvi::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace zorvi::platform

#endif  // ZORVI_PLATFORM_UNIQUE_FD_H_
