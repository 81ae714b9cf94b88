/*
 * Keeps a mutex-guarded map from live test handles to their magic numbers, so a handle is accepted
 * only while it is registered with the same magic, and finishes a test by writing its error and
 * final status.
 */
#include "engine/test_handle.h"

#include <unordered_map>

#include "base/thread_annotations.h"

namespace zorvi::engine {
namespace {

Mutex g_mutex;
// Allocated once and never freed, so it outlives static destruction; REQUIRES means every caller
// must hold g_mutex, which each function below locks first.
std::unordered_map<TestHandle, uint32_t>& Registry() REQUIRES(g_mutex) {
  static auto* registry = new std::unordered_map<TestHandle, uint32_t>();
  return *registry;
}

}  // namespace

void RegisterTestHandle(TestHandle handle, uint32_t magic) {
  MutexLock lock(&g_mutex);
  Registry()[handle] = magic;
}

void UnregisterTestHandle(TestHandle handle) {
  MutexLock lock(&g_mutex);
  Registry().erase(handle);
}

bool IsLiveTestHandle(TestHandle handle, uint32_t magic) {
  if (handle == nullptr) return false;
  MutexLock lock(&g_mutex);
  auto it = Registry().find(handle);
  return it != Registry().end() && it->second == magic;
}

void FinishTestFailed(TestContext* context, int32_t error) {
  // The error is written before the status, so a reader that sees the final status finds the error
  // already set; the last-error cell is updated as well.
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
