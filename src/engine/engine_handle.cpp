/*
 * Keeps the process-wide registry of live handles, keyed by address and holding each handle's kind
 * magic plus, for tests, its context. Validation, registration and removal each take one mutex;
 * TerminateAllTests sets a global stopping flag and, under that mutex, raises the terminate flag
 * of every registered context. The Finish functions write a test's final error and status.
 */
#include "engine/engine_handle.h"

#include <atomic>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace zorvi::engine {
namespace {

struct Entry {
  uint32_t magic;
  TestContext* context;  // null for handles that are no test
};

Mutex g_mutex;
std::atomic<bool> g_stopping{false};

// Allocated once and never freed, so it stays usable during static destruction; callers must hold
// g_mutex.
std::unordered_map<TestHandle, Entry>& Registry() REQUIRES(g_mutex) {
  static auto* registry = new std::unordered_map<TestHandle, Entry>();
  return *registry;
}

}  // namespace

// True for either a request on this test or the engine-wide stop, so workers need only one check.
bool TestContext::terminate_requested() const {
  return terminate.load(std::memory_order_acquire) != 0 ||
         g_stopping.load(std::memory_order_acquire);
}

void RegisterTestHandle(TestHandle handle, uint32_t magic, TestContext* context) {
  MutexLock lock(&g_mutex);
  Registry()[handle] = Entry{magic, context};
}

void TerminateAllTests() {
  g_stopping.store(true, std::memory_order_release);
  // Under the registry's lock: Destroy unregisters a context before it frees it, so every
  // context seen here is still alive.
  MutexLock lock(&g_mutex);
  for (auto& [handle, entry] : Registry()) {
    // Entries without a context, such as reports, are skipped.
    if (entry.context != nullptr) entry.context->terminate.store(1, std::memory_order_release);
  }
}

bool EngineStopping() {
  return g_stopping.load(std::memory_order_acquire);
}

void ResumeEngine() {
  g_stopping.store(false, std::memory_order_release);
}

void UnregisterTestHandle(TestHandle handle) {
  MutexLock lock(&g_mutex);
  Registry().erase(handle);
}

bool IsLiveTestHandle(TestHandle handle, uint32_t magic) {
  if (handle == nullptr) return false;
  MutexLock lock(&g_mutex);
  auto it = Registry().find(handle);
  // The magic must match too, so a live handle of another kind is rejected.
  return it != Registry().end() && it->second.magic == magic;
}

void FinishTestFailed(TestContext* context, int32_t error) {
  // The error is stored before the final status, so a getter that sees status 8 reads the recorded
  // error.
  context->error.store(error);
  SetLastTestError(error);
  context->status.store(kStatusFailed);
}

void FinishTestTerminated(TestContext* context) {
  context->error.store(kErrTerminated);
  SetLastTestError(kErrTerminated);
  context->status.store(kStatusTerminated);
}

void FinishTestComplete(TestContext* context) {
  context->status.store(kStatusComplete);
}

}  // namespace zorvi::engine
