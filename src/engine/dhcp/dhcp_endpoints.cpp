/*
 * Keeps the DHCP endpoints in force in one mutex-guarded global. ScopedDhcpEndpoints copies the
 * current value when it is built and writes that copy back when it is destroyed, so nested
 * overrides unwind in reverse order.
 */
#include "engine/dhcp/dhcp_endpoints.h"

#include "base/thread_annotations.h"

namespace zorvi::engine {
namespace {

// Guards the endpoints in force.
Mutex g_mutex;
DhcpEndpoints g_endpoints GUARDED_BY(g_mutex);

void SetEndpoints(const DhcpEndpoints& endpoints) {
  MutexLock lock(&g_mutex);
  g_endpoints = endpoints;
}

}  // namespace

DhcpEndpoints GetDhcpEndpoints() {
  MutexLock lock(&g_mutex);
  return g_endpoints;
}

ScopedDhcpEndpoints::ScopedDhcpEndpoints(const DhcpEndpoints& endpoints)
    : previous_(GetDhcpEndpoints()) {
  SetEndpoints(endpoints);
}

ScopedDhcpEndpoints::~ScopedDhcpEndpoints() {
  SetEndpoints(previous_);
}

}  // namespace zorvi::engine
