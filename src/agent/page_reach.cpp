/*
 * Implements the page reach rule. ServerList matches a server the page names against the
 * allow-list. CheckTarget decides a target before anything starts: the list first, then the
 * resolved host's address space compared with the page's origin. PageReach::Allows applies the
 * same rule to each address the engine connects to. RefusalText writes the log text for a
 * CheckTarget refusal, while the gate logs its own refusals once per name, keeping a bounded set
 * of names under a mutex.
 */
#include "agent/page_reach.h"

#include "engine/address.h"
#include "platform/agent_log.h"

namespace zorvi::agent {
namespace {

// Host part of "host:port", or the whole text when it has no ':' ("srv:8080" → "srv").
std::string_view HostOf(std::string_view server) {
  return server.substr(0, server.find(':'));
}

// Refused names a gate remembers for its one log line each; a page cannot grow it for ever.
constexpr size_t kRefusedNamesKept = 64;

}  // namespace

// An entry with a port must match exactly; one without a port matches every port of its host, so
// "listed.example" allows "listed.example:8080".
bool ServerList::Allows(std::string_view server) const {
  for (const std::string& allowed : entries_) {
    if (server == allowed) return true;
    if (allowed.find(':') == std::string::npos && HostOf(server) == allowed) return true;
  }
  return false;
}

bool ServerList::NamesHost(std::string_view host) const {
  for (const std::string& allowed : entries_) {
    // Entries are cut to their host too, so "srv:8080" names host "srv".
    if (HostOf(allowed) == host) return true;
  }
  return false;
}

TargetCheck CheckTarget(std::optional<AddressSpace> origin, const ServerList& list,
                        std::string_view server, bool list_applies, const TargetLookup& lookup) {
  TargetCheck check;
  // A listed server is allowed before any space check, even when it resolves to loopback.
  if (!list.empty() && list.Allows(server)) return check;
  // With an empty list, list_applies changes nothing and the space rule alone decides.
  if (list_applies && !list.empty()) {
    check.verdict = TargetVerdict::kNotListed;
    return check;
  }
  // No origin, or a loopback origin, reaches everything, so no look-up is made.
  if (!origin || *origin == AddressSpace::kLoopback) return check;
  check.address = lookup ? lookup(HostOf(server)) : std::nullopt;
  // An unresolved host, or no lookup function, leaves the verdict allowed with no address.
  if (!check.address) return check;
  check.space = ClassifyIpv4(*check.address);
  if (!SpaceReaches(origin, check.space)) check.verdict = TargetVerdict::kTooPrivate;
  return check;
}

std::string RefusalText(const char* what, std::string_view server, const TargetCheck& check,
                        std::optional<AddressSpace> origin) {
  if (check.verdict == TargetVerdict::kNotListed) {
    return std::string(what) + " not allowed: " + std::string(server);
  }
  return std::string(what) + " " + std::string(server) + " (" +
         engine::IpToText(check.address.value_or(0)) + ") is " + AddressSpaceName(check.space) +
         ", more private than the page's " + (origin ? AddressSpaceName(*origin) : "absent") +
         " origin";
}

bool PageReach::Allows(std::string_view name, uint32_t host_order) const {
  // Only the host name is compared, since the gate has no port.
  if (list_ && list_->NamesHost(name)) return true;
  const AddressSpace space = ClassifyIpv4(host_order);
  if (SpaceReaches(origin_, space)) return true;
  {
    MutexLock lock(&mutex_);
    // Returns false without logging when the name was logged already or 64 names are kept already.
    // The lock covers only the set, not the log call.
    if (refused_.size() >= kRefusedNamesKept || !refused_.emplace(name).second) return false;
  }
  platform::AgentWarning("Address %s of %s refused: %s, more private than the page's %s origin\n",
                         engine::IpToText(host_order).c_str(), std::string(name).c_str(),
                         AddressSpaceName(space), AddressSpaceName(origin_.value_or(space)));
  return false;
}

}  // namespace zorvi::agent
