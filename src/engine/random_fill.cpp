/*
 * Keeps one mutex-guarded minstd_rand generator, seeded on first use from the steady clock mixed
 * with the process id. It serves both EngineRand and the payload bytes. RandomFillBuffer adds a
 * new, fully refilled buffer only when asked for more than the current length, and always answers
 * the newest one.
 */
#include "engine/random_fill.h"

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/system_info.h"

namespace zorvi::engine {
namespace {

Mutex g_mutex;

std::minstd_rand& Generator() REQUIRES(g_mutex) {
  static std::minstd_rand gen(
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                            (platform::CurrentProcessId() << 16)));
  return gen;
}

uint32_t NextLocked() REQUIRES(g_mutex) {
  // Masked to 31 bits. Payload bytes take only the low 8 bits of this.
  return static_cast<uint32_t>(Generator()()) & 0x7FFFFFFF;
}

// Every buffer ever handed out; the last one is the current.
std::vector<std::unique_ptr<uint8_t[]>>& Buffers() REQUIRES(g_mutex) {
  // Allocated once and never deleted, so the buffers outlive static destruction and earlier
  // pointers stay valid.
  static auto* buffers = new std::vector<std::unique_ptr<uint8_t[]>>();
  return *buffers;
}
size_t g_length GUARDED_BY(g_mutex) = 0;

}  // namespace

uint32_t EngineRand() {
  MutexLock lock(&g_mutex);
  return NextLocked();
}

const uint8_t* RandomFillBuffer(size_t length) {
  MutexLock lock(&g_mutex);
  auto& buffers = Buffers();
  if (buffers.empty() || length > g_length) {
    // A zero length still gets a one-byte buffer, so back() has something to answer.
    size_t n = length == 0 ? 1 : length;
    auto fresh = std::make_unique<uint8_t[]>(n);
    for (size_t i = 0; i < n; ++i) fresh[i] = static_cast<uint8_t>(NextLocked() & 0xFF);
    buffers.push_back(std::move(fresh));
    g_length = n;
  }
  return buffers.back().get();
}

}  // namespace zorvi::engine
