// What one page may make the agent contact: the test servers of the allow-list (--allow-server),
// and otherwise only addresses no more private than the page's origin (address_space.h).
//
// A target is what the page names: its server choice (type 10), its test server ("testto", or
// the built-in one when it names none), its trace targets. What a test itself reaches is not a
// target of the page: the DHCP broadcast on the local segment and the routers a trace passes
// are the test; the report server it posts to is the test server, a target.
//
// The rule is checked twice. CheckTarget looks the name up before anything starts, so that a
// refused page gets its clear answer at once; and the PageReach is the engine's address gate
// (engine/net/address_gate.h) for everything the page's requests do, so that the address the
// engine actually connects to meets the rule too, however the name answers by then.
//
// Ownership: a PageReach shares the server list. Thread safety: const after construction; any
// thread. Failure: a refusal is a verdict, written to standard error and the agent log by the
// caller (CheckTarget) or by the gate itself (once per name and page).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/address_space.h"
#include "base/thread_annotations.h"
#include "engine/net/address_gate.h"

namespace zorvi::agent {

// The allow-list of test servers: "host" allows every port of the host, "host:port" that port.
class ServerList {
 public:
  ServerList() = default;
  explicit ServerList(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  bool empty() const { return entries_.empty(); }
  // server: "host" or "host:port" as a page names it.
  bool Allows(std::string_view server) const;
  // Some entry names this host (with any port, or none): for the gate, which sees no port.
  bool NamesHost(std::string_view host) const;

 private:
  std::vector<std::string> entries_;
};

enum class TargetVerdict {
  kAllowed,
  kNotListed,   // an allow-list is given and the server is not on it
  kTooPrivate,  // more private than the page
};

struct TargetCheck {
  TargetVerdict verdict = TargetVerdict::kAllowed;
  std::optional<uint32_t> address;  // what the host resolved to (host order), when it did
  AddressSpace space = AddressSpace::kPublic;
};

// The IPv4 address the engine would connect to for a host (engine::LookUpIpv4 in production).
using TargetLookup = std::function<std::optional<uint32_t>(std::string_view host)>;

// Checks server ("host" or "host:port"; the port plays no part in the space) for a page of the
// given origin space (nullopt: no Origin). list_applies: the page named the server itself (the
// built-in test server is not on any list, but meets the space rule). A host that does not
// resolve is allowed here: nothing can be contacted by it, and should it resolve later, the
// gate decides then.
TargetCheck CheckTarget(std::optional<AddressSpace> origin, const ServerList& list,
                        std::string_view server, bool list_applies, const TargetLookup& lookup);

// The text of a refusal for the logs: "<what> not allowed: <server>" (not on the list) or
// "<what> <server> (<address>) is <space>, more private than the page's <space> origin".
std::string RefusalText(const char* what, std::string_view server, const TargetCheck& check,
                        std::optional<AddressSpace> origin);

class PageReach final : public engine::AddressGate {
 public:
  PageReach(std::optional<AddressSpace> origin, std::shared_ptr<const ServerList> list)
      : origin_(origin), list_(std::move(list)) {}

  std::optional<AddressSpace> origin() const { return origin_; }
  // Everything is allowed (no Origin, or a loopback one).
  bool unrestricted() const { return !origin_ || *origin_ == AddressSpace::kLoopback; }
  TargetCheck Check(std::string_view server, bool list_applies, const TargetLookup& lookup) const {
    return CheckTarget(origin_, list_ ? *list_ : ServerList(), server, list_applies, lookup);
  }

  // The gate: a listed host, or an address the page may reach. The first refusal of each name
  // goes to standard error and the agent log.
  bool Allows(std::string_view name, uint32_t host_order) const override;

 private:
  const std::optional<AddressSpace> origin_;
  const std::shared_ptr<const ServerList> list_;
  mutable Mutex mutex_;
  mutable std::set<std::string> refused_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::agent
