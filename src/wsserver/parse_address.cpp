#include "wsserver/parse_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace zorvi::wsserver {

int ParseAddress(int family, const char* text, void* out) {
  if (family != AF_INET && family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (text == nullptr || out == nullptr) return 0;
  return inet_pton(family, text, out) == 1 ? 1 : 0;
}

}  // namespace zorvi::wsserver
