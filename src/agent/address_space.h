// Address spaces, the way browsers rank them for Local Network Access: loopback (this machine),
// private (the local network) and public (everything else), and the rule the agent applies to
// what a page makes it contact: nothing more private than the page itself.
//
//   loopback  127.0.0.0/8, 0.0.0.0/8 (a connect to 0.0.0.0 reaches this machine), ::1, ::
//   private   10/8, 172.16/12, 192.168/16 (RFC 1918), 169.254/16 (link-local, where clouds keep
//             their metadata service), 100.64/10 (carrier-grade NAT), 224/4 and 240/4 with
//             255.255.255.255 (multicast, reserved, broadcast: the local segment), fc00::/7
//             (ULA), fe80::/10 (link-local); an IPv4-mapped IPv6 address as its IPv4 address
//   public    the rest
//
//   page origin   may make the agent contact
//   public        public targets only
//   private       private and public targets
//   loopback      everything
//   none          everything (a local program: browsers always send an Origin)
//
// Thread safety: pure functions, apart from the name lookup OriginSpace is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/name_lookup.h"

namespace zorvi::agent {

// Ordered from the most to the least private.
enum class AddressSpace { kLoopback = 0, kPrivate = 1, kPublic = 2 };

const char* AddressSpaceName(AddressSpace space);
AddressSpace ClassifyIpv4(uint32_t host_order);
AddressSpace ClassifyAddress(const platform::IpAddress& address);

// origin: the page's space, nullopt for a connection without an Origin.
bool SpaceReaches(std::optional<AddressSpace> origin, AddressSpace target);

using AddressLookup = std::function<std::vector<platform::IpAddress>(const std::string& name)>;

// The space of a page whose Origin names host (IPv6 literals with or without brackets): the
// most public of the addresses the name stands for, so that a name with one public address
// counts as public. A host that names nothing (an opaque "null" origin: empty) or does not
// resolve counts as public.
AddressSpace OriginSpace(std::string_view host, const AddressLookup& lookup);

}  // namespace zorvi::agent
