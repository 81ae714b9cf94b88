#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace zorvi::platform {

WakeEvent::WakeEvent() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (handle_ >= 0) close(handle_);
}

void WakeEvent::Signal() const {
  if (handle_ < 0) return;
  const uint64_t one = 1;
  // A full counter (never, in practice) is as good as a wake-up: the waiter is due anyway.
  [[maybe_unused]] const ssize_t n = write(handle_, &one, sizeof(one));
}

void WakeEvent::Clear() const {
  if (handle_ < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(handle_, &count, sizeof(count));
}

}  // namespace zorvi::platform
