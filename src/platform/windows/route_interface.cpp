// The route and the interface on Windows: the IP helper's best route for the address, and the
// interface's table entry. An interface is named by its LUID name ("ethernet_32768"), which,
// unlike its index, no other interface takes over while the name is held; the sysfs root of
// the Linux lookup has no meaning here.
#include "platform/route_interface.h"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>

namespace zorvi::platform {
namespace {

bool EntryFor(const std::string& if_name, MIB_IF_ROW2* row) {
  NET_LUID luid{};
  if (if_name.empty() || ConvertInterfaceNameToLuidA(if_name.c_str(), &luid) != NO_ERROR) {
    return false;
  }
  *row = MIB_IF_ROW2{};
  row->InterfaceLuid = luid;
  return GetIfEntry2(row) == NO_ERROR;
}

}  // namespace

bool GetBestRouteInterface(uint32_t host_order_address, int* if_index, std::string* if_name) {
  MIB_IPFORWARDROW route{};
  if (GetBestRoute(htonl(host_order_address), 0, &route) != NO_ERROR) return false;
  const NET_IFINDEX index = route.dwForwardIfIndex;
  if (if_index != nullptr) *if_index = static_cast<int>(index);
  if (if_name != nullptr) {
    NET_LUID luid{};
    char name[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    if (ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR ||
        ConvertInterfaceLuidToNameA(&luid, name, sizeof(name)) != NO_ERROR) {
      return false;
    }
    *if_name = name;
  }
  return true;
}

bool GetInterfaceType(const std::string& if_name, int* if_type, const std::string& /*sysfs_root*/) {
  MIB_IF_ROW2 row{};
  if (!EntryFor(if_name, &row)) return false;
  switch (row.Type) {
    case IF_TYPE_ETHERNET_CSMACD:
      *if_type = kIfTypeEthernet;
      break;
    case IF_TYPE_IEEE80211:
      *if_type = kIfTypeWireless;
      break;
    case IF_TYPE_SOFTWARE_LOOPBACK:
      *if_type = kIfTypeLoopback;
      break;
    default:
      *if_type = kIfTypeOther;
      break;
  }
  return true;
}

bool GetInterfaceHardwareAddress(const std::string& if_name, std::array<uint8_t, 6>* address) {
  MIB_IF_ROW2 row{};
  if (!EntryFor(if_name, &row)) return false;
  if (row.Type != IF_TYPE_ETHERNET_CSMACD && row.Type != IF_TYPE_IEEE80211) return false;
  if (row.PhysicalAddressLength != address->size()) return false;
  const uint8_t* begin = row.PhysicalAddress;
  const uint8_t* end = begin + address->size();
  if (std::all_of(begin, end, [](uint8_t b) { return b == 0; })) return false;
  std::copy(begin, end, address->begin());
  return true;
}

}  // namespace zorvi::platform
