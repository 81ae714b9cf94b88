/*
 * Chooses the address gate per thread and per process. ScopedAddressGate fills a thread_local
 * slot, and SetDefaultAddressGate sets a mutex-guarded default. AddressAllowed takes the thread's
 * gate when a scope set one, else the default. When neither gives a gate, every address is let
 * through.
 */
#include "engine/net/address_gate.h"

#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "engine/address.h"
#include "engine/engine_log.h"

namespace zorvi::engine {
namespace {

class Open final : public AddressGate {
 public:
  bool Allows(std::string_view, uint32_t) const override { return true; }
};

// The thread's own gate; `set` tells an open scope's gate from no scope at all.
struct ThreadGate {
  AddressGatePtr gate;
  bool set = false;
};
thread_local ThreadGate t_gate;

Mutex g_default_mutex;
AddressGatePtr& DefaultGate() REQUIRES(g_default_mutex) {
  // The default gate is heap-allocated and never freed, so it is never destroyed during static
  // destruction.
  static auto* gate = new AddressGatePtr();
  return *gate;
}

}  // namespace

AddressGatePtr OpenAddressGate() {
  static const auto* open = new AddressGatePtr(std::make_shared<Open>());
  return *open;
}

// The constructor saves the thread's slot so the destructor can put it back; scopes must end in
// reverse order of their creation. A null gate marks the slot unset, so the default gate applies
// inside that scope.
ScopedAddressGate::ScopedAddressGate(AddressGatePtr gate)
    : previous_(std::move(t_gate.gate)), had_previous_(t_gate.set) {
  t_gate.set = gate != nullptr;
  t_gate.gate = std::move(gate);
}

ScopedAddressGate::~ScopedAddressGate() {
  t_gate.gate = std::move(previous_);
  t_gate.set = had_previous_;
}

void SetDefaultAddressGate(AddressGatePtr gate) {
  MutexLock lock(&g_default_mutex);
  DefaultGate() = std::move(gate);
}

bool AddressAllowed(std::string_view name, uint32_t host_order) {
  AddressGatePtr gate;
  // The shared_ptr is copied under the lock, and Allows runs after the lock is released. So a
  // concurrent SetDefaultAddressGate neither waits on the gate call nor frees the gate that is in
  // use.
  if (t_gate.set) {
    gate = t_gate.gate;
  } else {
    MutexLock lock(&g_default_mutex);
    gate = DefaultGate();
  }
  if (!gate || gate->Allows(name, host_order)) return true;
  LogPrintf("Address %s of %s not allowed\n", IpToText(host_order).c_str(),
            std::string(name).c_str());
  return false;
}

}  // namespace zorvi::engine
