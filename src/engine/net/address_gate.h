// The address gate: who asked for a connection decides which addresses it may reach.
//
// Every name the engine turns into an address (ResolvePeer, ResolveHostAddress: every TCP
// connect, UDP peer, trace target and server configuration goes through one of them) is shown
// to the gate with the address it resolved to, just before the engine uses that address. So a
// rule on addresses holds for the address actually contacted: a name that answers one address
// to an earlier check and another one now (DNS rebinding) meets the rule again here.
//
// Which gate applies: the calling thread's own (ScopedAddressGate), else the default gate
// (SetDefaultAddressGate: the running test's, since one test runs at a time and its engine
// threads set none), else none, which allows everything. A scope of OpenAddressGate() allows
// everything whatever the default (what the user configured: an update server, a proxy).
//
// Thread safety: any thread. A gate is called on the resolving thread and must be safe for
// concurrent calls. Failure: a refused address makes the resolution fail as an unknown name
// does, with "Address %s of %s not allowed\n" in the engine log.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace zorvi::engine {

class AddressGate {
 public:
  virtual ~AddressGate() = default;
  // name: the host text the engine was given (without a port); host_order: what it resolved to.
  virtual bool Allows(std::string_view name, uint32_t host_order) const = 0;
};

using AddressGatePtr = std::shared_ptr<const AddressGate>;

// A gate that allows everything.
AddressGatePtr OpenAddressGate();

// The calling thread's gate for the scope's lifetime (null: back to the default gate).
class ScopedAddressGate {
 public:
  explicit ScopedAddressGate(AddressGatePtr gate);
  ~ScopedAddressGate();
  ScopedAddressGate(const ScopedAddressGate&) = delete;
  ScopedAddressGate& operator=(const ScopedAddressGate&) = delete;

 private:
  AddressGatePtr previous_;
  bool had_previous_;
};

// The gate of threads without one of their own (null: none).
void SetDefaultAddressGate(AddressGatePtr gate);

// Whether the calling thread may use host_order for name under the gate that applies; a
// refusal is logged to the engine log.
bool AddressAllowed(std::string_view name, uint32_t host_order);

}  // namespace zorvi::engine
