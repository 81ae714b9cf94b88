// What the engine tells about the process and the system it runs on: the process id (for
// identifiers in probes and a random seed) and the system's name and release (the report's
// operating-system line); and how the process's allocator treats large buffers.
//
// Thread safety: any thread; KeepLargeBuffersOffTheHeap at start-up, before other threads.
// Failure: OperatingSystemName gives nullopt when the system does not say; the allocator
// setting is best effort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zorvi::platform {

uint32_t CurrentProcessId();

struct SystemName {
  std::string name;     // "Linux"
  std::string release;  // as the system writes it ("6.8.0-45-generic")
};
std::optional<SystemName> OperatingSystemName();

// Buffers of at least `bytes` come straight from the system and go back to it when freed,
// instead of staying on the allocator's heaps at the peak of a burst (glibc raises its own
// threshold after the first large free). Nothing where the allocator does so anyway.
void KeepLargeBuffersOffTheHeap(size_t bytes);

}  // namespace zorvi::platform
