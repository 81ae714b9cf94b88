/*
 * Thin POSIX wrappers: the process id, the kernel's name and release from uname (nothing when that
 * fails), and glibc's mmap threshold for large allocations.
 */
#include "platform/system_info.h"

#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zorvi::platform {

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

std::optional<SystemName> OperatingSystemName() {
  utsname name{};
  if (uname(&name) != 0) return std::nullopt;
  return SystemName{name.sysname, name.release};
}

void KeepLargeBuffersOffTheHeap(size_t bytes) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

}  // namespace zorvi::platform
