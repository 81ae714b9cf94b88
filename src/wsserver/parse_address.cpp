/*
 * Refuses any family but IPv4 and IPv6 with errno EAFNOSUPPORT before the platform parser runs,
 * and otherwise returns whatever ParseIpText returns.
 */
#include "wsserver/parse_address.h"

#include <cerrno>

#include "platform/socket_api.h"

namespace zorvi::wsserver {

int ParseAddress(int family, const char* text, void* out) {
  if (family != platform::kAddressFamilyIpv4 && family != platform::kAddressFamilyIpv6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return platform::ParseIpText(family, text, out);
}

}  // namespace zorvi::wsserver
