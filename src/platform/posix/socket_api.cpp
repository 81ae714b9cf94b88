/*
 * Maps the project's portable socket interface onto POSIX and Linux sockets: IPv4 endpoints in
 * host byte order, flag and error translations, socket options, poll and datagram receive with
 * kernel arrival stamps. The static assertions pin the shared constants and the PollEntry layout
 * to the system's, so values and arrays pass through without conversion. Most functions return the
 * system call's own result, and errors stay in errno for LastSocketError to translate.
 */
#include "platform/socket_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace zorvi::platform {

// The portable constants must equal the system ones, because they are passed through unchanged.
static_assert(kAddressFamilyIpv4 == AF_INET && kAddressFamilyIpv6 == AF_INET6);
static_assert(kPollIn == POLLIN && kPollOut == POLLOUT && kPollErr == POLLERR &&
              kPollHup == POLLHUP && kPollNval == POLLNVAL);
// This layout match is what lets PollSockets cast an array of PollEntry to pollfd.
static_assert(sizeof(PollEntry) == sizeof(pollfd) &&
              offsetof(PollEntry, socket) == offsetof(pollfd, fd) &&
              offsetof(PollEntry, events) == offsetof(pollfd, events) &&
              offsetof(PollEntry, revents) == offsetof(pollfd, revents));
static_assert(sizeof(IoResult) == sizeof(ssize_t));

namespace {

// Endpoints are kept in host byte order; only here are they converted to network order.
sockaddr_in ToSystem(const Ipv4Endpoint& endpoint) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(endpoint.address);
  a.sin_port = htons(endpoint.port);
  return a;
}

Ipv4Endpoint FromSystem(const sockaddr_in& a) {
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

// Only kNoWait and kWholeLength are translated; any other bit in flags is dropped.
int SystemFlags(int flags) {
  int system = 0;
  if ((flags & kNoWait) != 0) system |= MSG_DONTWAIT;
  if ((flags & kWholeLength) != 0) system |= MSG_TRUNC;
  return system;
}

bool SetIntOption(SocketHandle socket, int level, int name, int value) {
  return setsockopt(socket, level, name, &value, sizeof(value)) == 0;
}

int BufferOption(SocketBuffer buffer) {
  return buffer == SocketBuffer::kSend ? SO_SNDBUF : SO_RCVBUF;
}

}  // namespace

SocketError ToSocketError(int code) {
  switch (code) {
    case 0:
      return SocketError::kNone;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return SocketError::kWouldBlock;
    case EINTR:
      return SocketError::kInterrupted;
    case EINPROGRESS:
      return SocketError::kInProgress;
    case ECONNREFUSED:
      return SocketError::kConnectionRefused;
    case ECONNRESET:
    // EPIPE is grouped with resets because writing to a closed connection reports it.
    case EPIPE:
      return SocketError::kConnectionReset;
    case ECONNABORTED:
      return SocketError::kConnectionAborted;
    case ETIMEDOUT:
      return SocketError::kTimedOut;
    case EADDRINUSE:
      return SocketError::kAddressInUse;
    case EAFNOSUPPORT:
      return SocketError::kFamilyNotSupported;
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return SocketError::kNotSupported;
    case EBADF:
    case ENOTSOCK:
      return SocketError::kNotASocket;
    default:
      return SocketError::kOther;
  }
}

SocketError LastSocketError() {
  return ToSocketError(errno);
}

int LastSocketErrorCode() {
  return errno;
}

void SetLastSocketErrorCode(int code) {
  errno = code;
}

SocketHandle OpenSocket(SocketKind kind) {
  return kind == SocketKind::kTcp ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)
                                  : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

// The peer address is not collected here; PeerEndpoint can fetch it later.
SocketHandle AcceptSocket(SocketHandle listener) {
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Negative handles, such as a failed open, are ignored.
void CloseSocket(SocketHandle socket) {
  if (socket >= 0) close(socket);
}

bool ShutdownSocket(SocketHandle socket) {
  return shutdown(socket, SHUT_RDWR) == 0;
}

int BindSocket(SocketHandle socket, const Ipv4Endpoint& local) {
  const sockaddr_in a = ToSystem(local);
  return bind(socket, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
}

int ListenSocket(SocketHandle socket, int backlog) {
  return listen(socket, backlog);
}

int ConnectSocket(SocketHandle socket, const Ipv4Endpoint& peer) {
  const sockaddr_in a = ToSystem(peer);
  return connect(socket, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
}

// After a non-blocking connect, reads the pending error: 0 means connected; false means the query
// itself failed and error is untouched.
bool ConnectError(SocketHandle socket, int* error) {
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return false;
  *error = pending;
  return true;
}

bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint* local) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&a), &length) != 0) return false;
  // A socket of another family fails instead of being read as IPv4.
  if (a.sin_family != AF_INET) return false;
  *local = FromSystem(a);
  return true;
}

bool PeerEndpoint(SocketHandle socket, Ipv4Endpoint* peer) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&a), &length) != 0) return false;
  if (a.sin_family != AF_INET) return false;
  *peer = FromSystem(a);
  return true;
}

// Works for any address family, since the storage fits all of them.
bool HasPeer(SocketHandle socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// Follows inet_pton: -1 with EAFNOSUPPORT for an unknown family, 0 for null or unparsable text, 1
// when out holds the address.
int ParseIpText(int family, const char* text, void* out) {
  if (family != AF_INET && family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (text == nullptr || out == nullptr) return 0;
  return inet_pton(family, text, out) == 1 ? 1 : 0;
}

bool SetSocketNonBlocking(SocketHandle socket, bool non_blocking) {
  int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  flags = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(socket, F_SETFL, flags) == 0;
}

bool SetSocketBufferSize(SocketHandle socket, SocketBuffer buffer, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, BufferOption(buffer), bytes);
}

bool GetSocketBufferSize(SocketHandle socket, SocketBuffer buffer, int* bytes) {
  int size = 0;
  socklen_t length = sizeof(size);
  if (getsockopt(socket, SOL_SOCKET, BufferOption(buffer), &size, &length) != 0) return false;
  *bytes = size;
  return true;
}

// The FORCE options can exceed the system's buffer limits but need CAP_NET_ADMIN; without it the
// call fails.
bool ForceSocketBufferSize(SocketHandle socket, SocketBuffer buffer, int bytes) {
  return SetIntOption(socket, SOL_SOCKET,
                      buffer == SocketBuffer::kSend ? SO_SNDBUFFORCE : SO_RCVBUFFORCE, bytes);
}

// Negative limits become 0, which for these options means waiting without limit; 2500000 µs
// becomes 2 s and 500000 µs.
bool SetSocketWaitLimit(SocketHandle socket, SocketBuffer direction, int64_t microseconds) {
  if (microseconds < 0) microseconds = 0;
  const timeval limit{static_cast<time_t>(microseconds / 1000000),
                      static_cast<suseconds_t>(microseconds % 1000000)};
  return setsockopt(socket, SOL_SOCKET,
                    direction == SocketBuffer::kSend ? SO_SNDTIMEO : SO_RCVTIMEO, &limit,
                    sizeof(limit)) == 0;
}

bool SetReuseAddress(SocketHandle socket, bool on) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

bool SetBroadcast(SocketHandle socket, bool on) {
  return SetIntOption(socket, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

bool SetNoDelay(SocketHandle socket, bool on) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool SetTimeToLive(SocketHandle socket, int ttl) {
  return SetIntOption(socket, IPPROTO_IP, IP_TTL, ttl);
}

bool SetTypeOfService(SocketHandle socket, int tos) {
  return SetIntOption(socket, IPPROTO_IP, IP_TOS, tos);
}

// Where the option is unknown at build time, the call fails with ENOPROTOOPT, like an unsupported
// option.
bool SetNotSentLowWater(SocketHandle socket, int bytes) {
#if defined(TCP_NOTSENT_LOWAT)
  return SetIntOption(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
#else
  (void)socket;
  (void)bytes;
  errno = ENOPROTOOPT;
  return false;
#endif
}

int PollSockets(PollEntry* entries, size_t count, int timeout_ms) {
  return poll(reinterpret_cast<pollfd*>(entries), static_cast<nfds_t>(count), timeout_ms);
}

IoResult SendBytes(SocketHandle socket, const void* data, size_t length, int flags) {
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
  // that would end the process.
  return send(socket, data, length, SystemFlags(flags) | MSG_NOSIGNAL);
}

IoResult SendTo(SocketHandle socket, const void* data, size_t length, int flags,
                const Ipv4Endpoint& to) {
  const sockaddr_in a = ToSystem(to);
  return sendto(socket, data, length, SystemFlags(flags) | MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&a), sizeof(a));
}

IoResult ReceiveBytes(SocketHandle socket, void* buffer, size_t size, int flags) {
  return recv(socket, buffer, size, SystemFlags(flags));
}

IoResult ReceiveFrom(SocketHandle socket, void* buffer, size_t size, int flags,
                     Ipv4Endpoint* from) {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  const ssize_t n =
      recvfrom(socket, buffer, size, SystemFlags(flags), reinterpret_cast<sockaddr*>(&a), &length);
  // A sender that is not IPv4, or a failed receive, leaves from as an all-zero endpoint.
  if (from != nullptr) *from = a.sin_family == AF_INET ? FromSystem(a) : Ipv4Endpoint{};
  return n;
}

bool EnableArrivalStamps(SocketHandle socket) {
  return SetIntOption(socket, SOL_SOCKET, SO_TIMESTAMPNS, 1);
}

// Receives one datagram without waiting and sets age_us to how long ago the kernel stamped its
// arrival, or -1 when there was no stamp or the receive failed.
IoResult ReceiveStamped(SocketHandle socket, void* buffer, size_t size, int64_t* age_us) {
  iovec io{buffer, size};
  // Room for one timestamp message plus slack for any other control message the socket carries.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(socket, &msg, MSG_DONTWAIT);
  *age_us = -1;
  if (n < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
    // The stamp is on the real-time clock; its age is what carries over to any other clock.
    timespec now{};
    // Both stamp and now are on CLOCK_REALTIME; for example, a stamp 1.5 ms old yields age_us =
    // 1500.
    clock_gettime(CLOCK_REALTIME, &now);
    *age_us = (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000) -
              (static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000);
  }
  // Caps the count at size so the caller never reads past its buffer.
  return n < static_cast<ssize_t>(size) ? n : static_cast<ssize_t>(size);
}

}  // namespace zorvi::platform
