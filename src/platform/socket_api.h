// The socket interface of the engine, the local server and the TLS loop: the same calls on
// Linux (POSIX sockets, posix/socket_api.cpp) and on Windows (WinSock).
//
// Callers see no system header: a socket is a SocketHandle (a descriptor on POSIX, a SOCKET
// on Windows, kInvalidSocket when there is none), an IPv4 address and port travel as an
// Ipv4Endpoint in host order, options have a call each, and the last error comes back as a
// SocketError that means the same on both systems (the system's own number stays available
// for log lines). A call makes only the system calls it stands for (one send, one poll, the
// fcntl pair of the blocking mode) and allocates nothing, so the speed test's loops cost what
// they did with the system calls written out; a poll that a signal cut short is not restarted
// here, the caller knows how much of its time is left.
//
// Ownership: OpenSocket and AcceptSocket hand out a socket that the caller closes (CloseSocket,
// or a UniqueSocket that does it when it goes). No socket is inherited by a child process.
// Thread safety: every call may be made from any thread; a socket is used as its owner says
// (ShutdownSocket from another thread is how a blocked reader is woken). LastSocketError is
// the calling thread's.
// Failure: calls that answer bool say false, calls that answer a count say -1; in both cases
// LastSocketError() tells why. An option the system does not have fails with kNotSupported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvi::platform {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;  // SOCKET
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};
inline constexpr bool IsValidSocket(SocketHandle socket) {
  return socket != kInvalidSocket;
}
#else
using SocketHandle = int;  // a file descriptor
inline constexpr SocketHandle kInvalidSocket = -1;
inline constexpr bool IsValidSocket(SocketHandle socket) {
  return socket >= 0;
}
#endif

// Bytes moved by a send or receive, or -1.
using IoResult = std::ptrdiff_t;

// The address families of textual addresses (ParseIpText), with the system's own values.
#if defined(_WIN32)
inline constexpr int kAddressFamilyIpv4 = 2;   // AF_INET
inline constexpr int kAddressFamilyIpv6 = 23;  // AF_INET6
#else
inline constexpr int kAddressFamilyIpv4 = 2;   // AF_INET
inline constexpr int kAddressFamilyIpv6 = 10;  // AF_INET6
#endif

// An IPv4 address and port, both in host order (0x7F000001 is 127.0.0.1).
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// What went wrong, the same on both systems.
enum class SocketError {
  kNone,
  kWouldBlock,          // nothing to take or no room now (a non-blocking call, or a wait limit)
  kInterrupted,         // a signal came first (POSIX only)
  kInProgress,          // a non-blocking connect goes on in the background
  kConnectionRefused,   // nobody listens there
  kConnectionReset,     // the peer reset the connection
  kConnectionAborted,   // a pending connection went away before it was accepted
  kTimedOut,            // the system gave up on the peer
  kAddressInUse,        // the local address or port is taken
  kFamilyNotSupported,  // an address family the system does not have
  kNotSupported,        // an option or call this system does not have
  kNotASocket,          // not a socket, or already closed
  kOther,               // anything else (LastSocketErrorCode for the log)
};

// The calling thread's last error of a socket call, and the system's own number for it (errno,
// WSAGetLastError) for log lines that show it.
SocketError LastSocketError();
int LastSocketErrorCode();
// Sets the calling thread's last error (a call in between may change it; the caller keeps
// what it will report).
void SetLastSocketErrorCode(int code);
// What a system error number (a LastSocketErrorCode, or ConnectError's pending error) means.
SocketError ToSocketError(int code);

// --- Opening, closing ------------------------------------------------------------------------

enum class SocketKind {
  kTcp,  // stream
  kUdp,  // datagram
};

// A new IPv4 socket; kInvalidSocket on failure.
SocketHandle OpenSocket(SocketKind kind);
// The next pending connection of a listening socket; kInvalidSocket when there is none (a
// non-blocking listener: kWouldBlock) or on failure.
SocketHandle AcceptSocket(SocketHandle listener);
// Closes the socket; a kInvalidSocket is passed over. Errors are ignored: it is gone either way.
void CloseSocket(SocketHandle socket);
// Shuts down both directions, which wakes a thread blocked on the socket; false on failure.
bool ShutdownSocket(SocketHandle socket);

// The one owner of a socket: closes it when it goes; moves hand ownership on.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SocketHandle socket) : socket_(socket) {}
  ~UniqueSocket() { Reset(); }
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.Release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  SocketHandle get() const { return socket_; }
  bool valid() const { return IsValidSocket(socket_); }
  // Gives the socket up without closing it.
  SocketHandle Release() {
    const SocketHandle socket = socket_;
    socket_ = kInvalidSocket;
    return socket;
  }
  // Closes the held socket (if any) and holds `socket` instead.
  void Reset(SocketHandle socket = kInvalidSocket) {
    if (IsValidSocket(socket_) && socket_ != socket) CloseSocket(socket_);
    socket_ = socket;
  }

 private:
  SocketHandle socket_ = kInvalidSocket;
};

// --- Addresses -------------------------------------------------------------------------------

// 0 on success, else -1 (LastSocketError).
int BindSocket(SocketHandle socket, const Ipv4Endpoint& local);
int ListenSocket(SocketHandle socket, int backlog);
// A connect to peer: 0 when connected, -1 otherwise; on a non-blocking socket kInProgress
// (POSIX) or kWouldBlock (Windows) means that it goes on in the background: wait until the
// socket is writable, then ask ConnectError.
int ConnectSocket(SocketHandle socket, const Ipv4Endpoint& peer);
// The pending error of a background connect (SO_ERROR): true with *error 0 when it connected,
// true with the system's number (see ToSocketError) when it failed, false when the socket
// could not be asked.
bool ConnectError(SocketHandle socket, int* error);
// The local and the remote end of a socket; false when it has none (not bound, not connected,
// or not IPv4).
bool LocalEndpoint(SocketHandle socket, Ipv4Endpoint* local);
bool PeerEndpoint(SocketHandle socket, Ipv4Endpoint* peer);
// Whether the socket has a peer (it is connected), whatever the peer's family.
bool HasPeer(SocketHandle socket);

// Text to a binary address in network order (inet_pton): family kAddressFamilyIpv4 (4 bytes,
// exactly four dotted decimal parts, each at most 255) or kAddressFamilyIpv6 (16 bytes) into
// out, which must have room for it. 1 on success, 0 for a malformed text, -1 for another
// family.
int ParseIpText(int family, const char* text, void* out);

// --- Modes and options -----------------------------------------------------------------------

// The socket's blocking mode; false on failure.
bool SetSocketNonBlocking(SocketHandle socket, bool non_blocking);

enum class SocketBuffer { kReceive, kSend };
// The buffer size (SO_RCVBUF, SO_SNDBUF) as the system keeps it (Linux doubles what it is
// given, up to its limit).
bool SetSocketBufferSize(SocketHandle socket, SocketBuffer buffer, int bytes);
bool GetSocketBufferSize(SocketHandle socket, SocketBuffer buffer, int* bytes);
// The size beyond the system's limit, where the process may (Linux: SO_RCVBUFFORCE with
// CAP_NET_ADMIN); kNotSupported where the system has no such thing.
bool ForceSocketBufferSize(SocketHandle socket, SocketBuffer buffer, int bytes);
// How long one blocking send or receive may wait (SO_SNDTIMEO, SO_RCVTIMEO; 0: no limit); a
// call that waited that long fails with kWouldBlock.
bool SetSocketWaitLimit(SocketHandle socket, SocketBuffer direction, int64_t microseconds);
bool SetReuseAddress(SocketHandle socket, bool on);   // SO_REUSEADDR
bool SetBroadcast(SocketHandle socket, bool on);      // SO_BROADCAST
bool SetNoDelay(SocketHandle socket, bool on);        // TCP_NODELAY
bool SetTimeToLive(SocketHandle socket, int ttl);     // IP_TTL
bool SetTypeOfService(SocketHandle socket, int tos);  // IP_TOS
// Bytes a TCP socket lets wait unsent before it stops being writable (TCP_NOTSENT_LOWAT).
bool SetNotSentLowWater(SocketHandle socket, int bytes);

// --- Waiting ---------------------------------------------------------------------------------

// Readiness events of PollSockets, with the system's own values so that the wait passes them
// on as they are.
#if defined(_WIN32)
inline constexpr short kPollIn = 0x0100 | 0x0200;  // POLLRDNORM | POLLRDBAND
inline constexpr short kPollOut = 0x0010;          // POLLWRNORM
inline constexpr short kPollErr = 0x0001;
inline constexpr short kPollHup = 0x0002;
inline constexpr short kPollNval = 0x0004;
#else
inline constexpr short kPollIn = 0x001;
inline constexpr short kPollOut = 0x004;
inline constexpr short kPollErr = 0x008;
inline constexpr short kPollHup = 0x010;
inline constexpr short kPollNval = 0x020;
#endif

// One socket to wait for; laid out like the system's own entry (pollfd, WSAPOLLFD).
struct PollEntry {
  SocketHandle socket;  // kInvalidSocket (POSIX: any negative) is passed over
  short events;         // kPollIn and/or kPollOut
  short revents;        // what happened; kPollErr, kPollHup and kPollNval come without asking
};

// One wait until one of the sockets is ready or timeout_ms passed (negative: no limit): the
// number of ready entries, 0 after the time, -1 on an error (kInterrupted when a signal came
// first: the caller waits again for what is left of its time).
int PollSockets(PollEntry* entries, size_t count, int timeout_ms);

// --- Moving bytes ----------------------------------------------------------------------------

// Flags of the sends and receives.
inline constexpr int kNoWait = 1;  // never wait, whatever the socket's mode (MSG_DONTWAIT)
// A receive answers a datagram's whole length even when the buffer took less (MSG_TRUNC; on
// a system that cannot tell, at least size + 1).
inline constexpr int kWholeLength = 2;

// A send never raises a signal when the peer has gone (it fails instead).
IoResult SendBytes(SocketHandle socket, const void* data, size_t length, int flags);
IoResult SendTo(SocketHandle socket, const void* data, size_t length, int flags,
                const Ipv4Endpoint& to);
IoResult ReceiveBytes(SocketHandle socket, void* buffer, size_t size, int flags);
// *from (may be null) receives the sender; a sender that is not IPv4 leaves it zero.
IoResult ReceiveFrom(SocketHandle socket, void* buffer, size_t size, int flags, Ipv4Endpoint* from);

// Arrival stamps: asks the system to note when each datagram came in (false where it cannot),
// and receives one datagram without waiting together with its age, the microseconds between
// the system taking it in and now (-1 when it came without a stamp: the caller takes the time
// of reading; a negative age also follows a step of the system's clock). The bytes kept (at
// most size), or -1.
bool EnableArrivalStamps(SocketHandle socket);
IoResult ReceiveStamped(SocketHandle socket, void* buffer, size_t size, int64_t* age_us);

}  // namespace zorvi::platform
