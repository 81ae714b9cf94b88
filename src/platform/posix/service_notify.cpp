/*
 * Sends state strings such as readiness to the service manager over the datagram socket named in
 * the notify environment variable. A missing or empty variable means nothing is sent and the call
 * returns false, so the agent runs the same outside a service manager.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

namespace zorvi::platform {
namespace {

// An empty value is treated the same as a missing one.
const char* SocketVariable() {
  const char* value = std::getenv(kNotifySocketVariable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

bool ServiceManagerListens() {
  return SocketVariable() != nullptr;
}

bool NotifyServiceManager(std::string_view state) {
  const char* address = SocketVariable();
  return address != nullptr && NotifySocketAddress(address, state);
}

// Accepts only a filesystem path starting with '/' or an abstract name starting with '@' that fits
// sun_path; anything else returns false without opening a socket.
bool NotifySocketAddress(const std::string& address, std::string_view state) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // "@name" is an abstract address: a leading zero byte instead of the '@', no terminator.
  if (address.empty() || address.size() >= sizeof(to.sun_path) ||
      (address[0] != '/' && address[0] != '@')) {
    return false;
  }
  std::memcpy(to.sun_path, address.data(), address.size());
  // The length counts the name's bytes after the family field; for an abstract name it must not
  // include a terminator, because every byte is part of the name.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (address[0] == '@') {
    to.sun_path[0] = '\0';
  } else {
    ++length;  // the terminating zero of a path
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  const ssize_t sent = sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&to), length);
  // True only if the whole state went out in one datagram.
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace zorvi::platform
