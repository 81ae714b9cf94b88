// The socket interface on WinSock 2.
//
// Two things Linux has and WinSock has not are made here:
// - a receive or send that never waits (kNoWait; Linux's MSG_DONTWAIT): WinSock has only the
//   socket's mode, so the first such call switches the socket to non-blocking for good, and a
//   later call that may wait (the caller never asked for non-blocking) waits in PollSockets
//   for readiness first, within the socket's wait limit;
// - a shutdown that wakes a thread waiting on the socket: WSAPoll does not return for a
//   shutdown made by this process (it does for a close), so a shut-down socket is noted, and
//   PollSockets waits in slices of kShutdownCheckMs and answers a noted socket as hung up.
// The notes live in one table keyed by socket, from the first call that needs one until
// CloseSocket.
#include "platform/socket_api.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace zorvi::platform {

static_assert(kAddressFamilyIpv4 == AF_INET && kAddressFamilyIpv6 == AF_INET6);
static_assert(kPollIn == POLLIN && kPollOut == POLLOUT && kPollErr == POLLERR &&
              kPollHup == POLLHUP && kPollNval == POLLNVAL);
static_assert(sizeof(PollEntry) == sizeof(WSAPOLLFD) &&
              offsetof(PollEntry, socket) == offsetof(WSAPOLLFD, fd) &&
              offsetof(PollEntry, events) == offsetof(WSAPOLLFD, events) &&
              offsetof(PollEntry, revents) == offsetof(WSAPOLLFD, revents));
static_assert(std::is_same_v<SocketHandle, SOCKET> && kInvalidSocket == INVALID_SOCKET);

namespace {

constexpr int kShutdownCheckMs = 50;

struct Notes {
  bool non_blocking = false;         // the socket's real mode
  bool caller_non_blocking = false;  // what the caller asked for (SetSocketNonBlocking)
  bool shut_down = false;
  int64_t wait_limit_us[2] = {0, 0};  // receive, send; 0: none
};

std::mutex g_notes_mutex;
std::unordered_map<SocketHandle, Notes> g_notes;  // guarded by g_notes_mutex
std::atomic<int> g_shut_down_count{0};

Notes NotesOf(SocketHandle socket) {
  std::lock_guard lock(g_notes_mutex);
  const auto it = g_notes.find(socket);
  return it == g_notes.end() ? Notes{} : it->second;
}

template <typename Change>
void Note(SocketHandle socket, Change change) {
  std::lock_guard lock(g_notes_mutex);
  change(g_notes[socket]);
}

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

bool SetIntOption(SocketHandle socket, int level, int name, int value) {
  return setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

int BufferOption(SocketBuffer buffer) {
  return buffer == SocketBuffer::kSend ? SO_SNDBUF : SO_RCVBUF;
}

int Length(size_t size) {
  return static_cast<int>(std::min<size_t>(size, 0x7fffffff));
}

// Switches the socket to non-blocking once; false when WinSock refuses.
bool MakeNonBlocking(SocketHandle socket) {
  if (NotesOf(socket).non_blocking) return true;
  u_long on = 1;
  if (ioctlsocket(socket, FIONBIO, &on) != 0) return false;
  Note(socket, [](Notes& n) { n.non_blocking = true; });
  return true;
}

// A call that may wait, on a socket this file made non-blocking behind the caller's back:
// the call, and while it would block, a wait for `events` within the wait limit.
template <typename Call>
IoResult AsBlocking(SocketHandle socket, short events, SocketBuffer direction, Call call) {
  const Notes notes = NotesOf(socket);
  const int64_t limit_us = notes.wait_limit_us[direction == SocketBuffer::kSend ? 1 : 0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limit_us);
  for (;;) {
    const IoResult n = call();
    if (n >= 0 || !notes.non_blocking || notes.caller_non_blocking ||
        WSAGetLastError() != WSAEWOULDBLOCK) {
      return n;
    }
    int wait = -1;
    if (limit_us > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return -1;
      }
      wait = static_cast<int>(left);
    }
    PollEntry entry{socket, events, 0};
    if (PollSockets(&entry, 1, wait) < 0) return -1;
    if ((entry.revents & kPollHup) != 0 && NotesOf(socket).shut_down) {
      WSASetLastError(WSAESHUTDOWN);
      return -1;
    }
  }
}

// Answers noted shut-down sockets among the entries as hung up; the number of them.
int MarkShutDown(PollEntry* entries, size_t count) {
  if (g_shut_down_count.load() == 0) return 0;
  std::lock_guard lock(g_notes_mutex);
  int marked = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto it = g_notes.find(entries[i].socket);
    if (it != g_notes.end() && it->second.shut_down) {
      entries[i].revents = kPollHup;
      ++marked;
    }
  }
  return marked;
}

}  // namespace

SocketError ToSocketError(int code) {
  switch (code) {
    case 0:
      return SocketError::kNone;
    case WSAEWOULDBLOCK:
      return SocketError::kWouldBlock;
    case WSAEINTR:
      return SocketError::kInterrupted;
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return SocketError::kInProgress;
    case WSAECONNREFUSED:
      return SocketError::kConnectionRefused;
    case WSAECONNRESET:
    case WSAESHUTDOWN:
    case WSAENETRESET:
      return SocketError::kConnectionReset;
    case WSAECONNABORTED:
      return SocketError::kConnectionAborted;
    case WSAETIMEDOUT:
      return SocketError::kTimedOut;
    case WSAEADDRINUSE:
      return SocketError::kAddressInUse;
    case WSAEAFNOSUPPORT:
      return SocketError::kFamilyNotSupported;
    case WSAENOPROTOOPT:
    case WSAEOPNOTSUPP:
      return SocketError::kNotSupported;
    case WSAENOTSOCK:
      return SocketError::kNotASocket;
    default:
      return SocketError::kOther;
  }
}

SocketError LastSocketError() {
  return ToSocketError(WSAGetLastError());
}

int LastSocketErrorCode() {
  return WSAGetLastError();
}

void SetLastSocketErrorCode(int code) {
  WSASetLastError(code);
}

SocketHandle OpenSocket(SocketKind kind) {
  // WSA_FLAG_NO_HANDLE_INHERIT: no child process inherits it.
  return kind == SocketKind::kTcp
             ? WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)
             : WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

SocketHandle AcceptSocket(SocketHandle listener) {
  const IoResult accepted = AsBlocking(listener, kPollIn, SocketBuffer::kReceive, [listener] {
    const SOCKET s = accept(listener, nullptr, nullptr);
    return s == INVALID_SOCKET ? IoResult{-1} : static_cast<IoResult>(s);
  });
  if (accepted < 0) return kInvalidSocket;
  const auto socket = static_cast<SocketHandle>(accepted);
  // An accepted socket has its listener's mode.
  const Notes listener_notes = NotesOf(listener);
  if (listener_notes.non_blocking) {
    Note(socket, [&](Notes& n) {
      n = Notes{};
      n.non_blocking = true;
      n.caller_non_blocking = listener_notes.caller_non_blocking;
    });
  }
  return socket;
}

void CloseSocket(SocketHandle socket) {
  if (!IsValidSocket(socket)) return;
  {
    std::lock_guard lock(g_notes_mutex);
    const auto it = g_notes.find(socket);
    if (it != g_notes.end()) {
      if (it->second.shut_down) g_shut_down_count.fetch_sub(1);
      g_notes.erase(it);
    }
  }
  closesocket(socket);
}

bool ShutdownSocket(SocketHandle socket) {
  const bool done = shutdown(socket, SD_BOTH) == 0;
  Note(socket, [](Notes& n) {
    if (!n.shut_down) g_shut_down_count.fetch_add(1);
    n.shut_down = true;
  });
  return done;
}

int BindSocket(SocketHandle socket, const Ipv4Endpoint& local) {
  const sockaddr_in a = ToSystem(local);
  return bind(socket, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 ? 0 : -1;
}

int ListenSocket(SocketHandle socket, int backlog) {
  return listen(socket, backlog) == 0 ? 0 : -1;
}

int ConnectSocket(SocketHandle socket, const Ipv4Endpoint& peer) {
  const sockaddr_in a = ToSystem(peer);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) return 0;
  const Notes notes = NotesOf(socket);
  if (WSAGetLastError() != WSAEWOULDBLOCK || !notes.non_blocking || notes.caller_non_blocking) {
    return -1;
  }
  // A blocking connect for the caller on a socket made non-blocking here: wait for it.
  PollEntry entry{socket, kPollOut, 0};
  if (PollSockets(&entry, 1, -1) < 0) return -1;
  int error = 0;
  if (!ConnectError(socket, &error)) return -1;
  if (error == 0) return 0;
  WSASetLastError(error);
  return -1;
}

bool ConnectError(SocketHandle socket, int* error) {
  int pending = 0;
  int length = sizeof(pending);
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0) {
    return false;
  }
  *error = pending;
  return true;
}

bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint* local) {
  sockaddr_in a{};
  int length = sizeof(a);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&a), &length) != 0) return false;
  if (a.sin_family != AF_INET) return false;
  *local = FromSystem(a);
  return true;
}

bool PeerEndpoint(SocketHandle socket, Ipv4Endpoint* peer) {
  sockaddr_in a{};
  int length = sizeof(a);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&a), &length) != 0) return false;
  if (a.sin_family != AF_INET) return false;
  *peer = FromSystem(a);
  return true;
}

bool HasPeer(SocketHandle socket) {
  sockaddr_storage peer{};
  int length = sizeof(peer);
  return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

int ParseIpText(int family, const char* text, void* out) {
  if (family != AF_INET && family != AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return -1;
  }
  if (text == nullptr || out == nullptr) return 0;
  return inet_pton(family, text, out) == 1 ? 1 : 0;
}

bool SetSocketNonBlocking(SocketHandle socket, bool non_blocking) {
  if (non_blocking) {
    if (!MakeNonBlocking(socket)) return false;
  } else if (!NotesOf(socket).non_blocking) {
    u_long off = 0;
    if (ioctlsocket(socket, FIONBIO, &off) != 0) return false;
  }
  // Blocking for the caller on a socket that stays non-blocking: AsBlocking waits for it.
  Note(socket, [non_blocking](Notes& n) { n.caller_non_blocking = non_blocking; });
  return true;
}

bool SetSocketBufferSize(SocketHandle socket, SocketBuffer buffer, int bytes) {
  return SetIntOption(socket, SOL_SOCKET, BufferOption(buffer), bytes);
}

bool GetSocketBufferSize(SocketHandle socket, SocketBuffer buffer, int* bytes) {
  int size = 0;
  int length = sizeof(size);
  if (getsockopt(socket, SOL_SOCKET, BufferOption(buffer), reinterpret_cast<char*>(&size),
                 &length) != 0) {
    return false;
  }
  *bytes = size;
  return true;
}

bool ForceSocketBufferSize(SocketHandle /*socket*/, SocketBuffer /*buffer*/, int /*bytes*/) {
  // Windows has no limit above the one SO_RCVBUF and SO_SNDBUF take.
  WSASetLastError(WSAENOPROTOOPT);
  return false;
}

bool SetSocketWaitLimit(SocketHandle socket, SocketBuffer direction, int64_t microseconds) {
  if (microseconds < 0) microseconds = 0;
  // WinSock takes whole milliseconds; a limit under one is one, not none.
  const DWORD ms =
      microseconds == 0 ? 0 : static_cast<DWORD>(std::max<int64_t>(1, microseconds / 1000));
  if (setsockopt(socket, SOL_SOCKET, direction == SocketBuffer::kSend ? SO_SNDTIMEO : SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&ms), sizeof(ms)) != 0) {
    return false;
  }
  Note(socket,
       [&](Notes& n) { n.wait_limit_us[direction == SocketBuffer::kSend ? 1 : 0] = microseconds; });
  return true;
}

bool SetReuseAddress(SocketHandle /*socket*/, bool /*on*/) {
  // What Linux's SO_REUSEADDR gives, a bind over connections of the port still in TIME_WAIT,
  // Windows does without it; its own SO_REUSEADDR would let another socket take a port that
  // is in use, which Linux refuses. So nothing is set.
  return true;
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

bool SetNotSentLowWater(SocketHandle /*socket*/, int /*bytes*/) {
  WSASetLastError(WSAENOPROTOOPT);
  return false;
}

int PollSockets(PollEntry* entries, size_t count, int timeout_ms) {
  for (size_t i = 0; i < count; ++i) entries[i].revents = 0;
  if (const int marked = MarkShutDown(entries, count); marked > 0) return marked;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    int slice = kShutdownCheckMs;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      slice = static_cast<int>(std::clamp<int64_t>(left, 0, kShutdownCheckMs));
    }
    int ready = 0;
    if (count == 0) {
      Sleep(static_cast<DWORD>(slice));
    } else {
      ready = WSAPoll(reinterpret_cast<WSAPOLLFD*>(entries), static_cast<ULONG>(count), slice);
    }
    if (ready != 0) return ready < 0 ? -1 : ready;
    if (const int marked = MarkShutDown(entries, count); marked > 0) return marked;
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

IoResult SendBytes(SocketHandle socket, const void* data, size_t length, int flags) {
  if ((flags & kNoWait) != 0 && !MakeNonBlocking(socket)) return -1;
  const auto call = [&] {
    return static_cast<IoResult>(send(socket, static_cast<const char*>(data), Length(length), 0));
  };
  return (flags & kNoWait) != 0 ? call() : AsBlocking(socket, kPollOut, SocketBuffer::kSend, call);
}

IoResult SendTo(SocketHandle socket, const void* data, size_t length, int flags,
                const Ipv4Endpoint& to) {
  if ((flags & kNoWait) != 0 && !MakeNonBlocking(socket)) return -1;
  const sockaddr_in a = ToSystem(to);
  const auto call = [&] {
    return static_cast<IoResult>(sendto(socket, static_cast<const char*>(data), Length(length), 0,
                                        reinterpret_cast<const sockaddr*>(&a), sizeof(a)));
  };
  return (flags & kNoWait) != 0 ? call() : AsBlocking(socket, kPollOut, SocketBuffer::kSend, call);
}

IoResult ReceiveFrom(SocketHandle socket, void* buffer, size_t size, int flags,
                     Ipv4Endpoint* from) {
  if ((flags & kNoWait) != 0 && !MakeNonBlocking(socket)) return -1;
  sockaddr_in a{};
  const auto call = [&] {
    int length = sizeof(a);
    const int n = recvfrom(socket, static_cast<char*>(buffer), Length(size), 0,
                           reinterpret_cast<sockaddr*>(&a), &length);
    if (n >= 0 || WSAGetLastError() != WSAEMSGSIZE) return static_cast<IoResult>(n);
    // A datagram longer than the buffer: the buffer holds its start. Its whole length is not
    // told; longer than the buffer is what a caller asking for it needs to know.
    return static_cast<IoResult>((flags & kWholeLength) != 0 ? size + 1 : size);
  };
  const IoResult n =
      (flags & kNoWait) != 0 ? call() : AsBlocking(socket, kPollIn, SocketBuffer::kReceive, call);
  if (from != nullptr) *from = n >= 0 && a.sin_family == AF_INET ? FromSystem(a) : Ipv4Endpoint{};
  return n;
}

IoResult ReceiveBytes(SocketHandle socket, void* buffer, size_t size, int flags) {
  return ReceiveFrom(socket, buffer, size, flags, nullptr);
}

bool EnableArrivalStamps(SocketHandle /*socket*/) {
  // No per-datagram arrival time here: the caller takes the time of reading.
  WSASetLastError(WSAENOPROTOOPT);
  return false;
}

IoResult ReceiveStamped(SocketHandle socket, void* buffer, size_t size, int64_t* age_us) {
  *age_us = -1;
  return ReceiveBytes(socket, buffer, size, kNoWait);
}

}  // namespace zorvi::platform
