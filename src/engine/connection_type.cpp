/*
 * Holds one string that SetConnectionType copies in and GetConnectionType copies out, each under
 * g_mutex.
 */
#include "engine/connection_type.h"

#include "base/thread_annotations.h"

namespace zorvi::engine {
namespace {
Mutex g_mutex;
std::string& Text() REQUIRES(g_mutex) {
  // Allocated once and never deleted, so it outlives static destruction.
  static auto* text = new std::string();
  return *text;
}
}  // namespace

void SetConnectionType(std::string_view text) {
  MutexLock lock(&g_mutex);
  Text().assign(text);
}

std::string GetConnectionType() {
  MutexLock lock(&g_mutex);
  return Text();
}

}  // namespace zorvi::engine
