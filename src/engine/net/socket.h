// The engine's socket layer: TCP connect with a time-out and a measured connect time, UDP
// sockets aimed at a server, receive and send with time-outs, readiness waits, buffer sizes and
// name resolution, on the platform's socket interface. Every wait uses poll, so descriptor
// numbers have no upper limit.
//
// Every failure is written to the engine log in fixed words and reported as a null socket, a
// count of 0 or -1, or false; nothing is retried here. The calling engine maps that to its
// TestError.
//
// Ownership: an EngineSocket owns its descriptor; destroying it (or SocketClose) shuts down
// both directions and closes it. Functions that create sockets hand out EngineSocketPtr.
// Thread safety: one socket belongs to one thread at a time, except its failed flag, which
// any thread may poll. The process-wide values (start-up, timer period, filler offset, local
// address) are safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_api.h"

namespace zorvi::engine {

inline constexpr uint32_t kSocketMagic = 0x50CC50CC;
inline constexpr int kDefaultConnectTimeoutMs = 10000;
inline constexpr int kFillerBufferSize = 65535;

struct EngineSocket {
  EngineSocket() = default;
  ~EngineSocket();
  EngineSocket(const EngineSocket&) = delete;
  EngineSocket& operator=(const EngineSocket&) = delete;

  platform::Ipv4Endpoint peer{};  // the server the socket is aimed at (host order)
  platform::SocketHandle socket = platform::kInvalidSocket;  // the system's socket
  std::atomic<int32_t> failed{0};  // 1 once a receive saw the end or an error, or a send failed
  std::atomic<uint32_t> magic{kSocketMagic};
};

using EngineSocketPtr = std::unique_ptr<EngineSocket>;

// A built buffer for SocketSendBuffer.
using SendBuffer = std::vector<uint8_t>;

// Once per process: socket start-up ("Unable to load WinSock DLL" on failure), then
// SetTimerResolution. Every socket-creating operation calls it.
void StartWinsock();
// Requests the smallest timer period the platform supports (at least 1 ms); logs
// "Failed to change timer resolution\n" when refused. Never released.
void SetTimerResolution();
// The timer period requested and whether it is held (for tests and diagnostics).
uint32_t TimerPeriodMs();
bool TimerPeriodHeld();

// A TCP or UDP socket. Binds to the wildcard address and local_port when local_port is non-zero
// or force_bind is set.
EngineSocketPtr SocketOpen(platform::SocketKind kind, uint16_t local_port, bool force_bind);
// A UDP socket aimed at host:port (no host: not aimed).
EngineSocketPtr UdpOpen(const char* host, int port, uint16_t local_port);

// Connects to host:port within timeout_ms. *time_ms (may be null) receives the connect time in
// ms (at least 1), or -1 on failure. A port written in the host text is ignored.
EngineSocketPtr TcpConnect(const char* host, int port, int* time_ms, int receive_size,
                           int send_size, int timeout_ms);
EngineSocketPtr TcpConnectDefault(const char* host, int port);
EngineSocketPtr TcpConnectTimed(const char* host, int port, int* time_ms);
EngineSocketPtr TcpConnectSized(const char* host, int port, int* time_ms, int receive_size,
                                int send_size);
// Aims socket at host:port, makes it non-blocking and starts a connect without waiting:
// 0 when it connected at once, -1 otherwise (in progress or failed).
int TcpConnectStart(const char* host, int port, EngineSocket* socket);

// Bytes received (> 0); 0 when nothing arrived in time; -1 when the peer closed or an error
// occurred (the failed flag is then set).
int SocketReceive(EngineSocket* socket, int seconds, int microseconds, void* buffer, int size);
// Sends until all is sent, the time is up or the socket failed; returns the bytes sent.
int SocketSendAll(EngineSocket* socket, int seconds, int microseconds, const void* data,
                  int length);
int SocketSendText(EngineSocket* socket, const void* data, int length);
// Sends up to 65535 bytes of random payload within 100 ms; returns the bytes sent.
int SocketSendFiller(EngineSocket* socket, int length);
// Sends a built buffer with a 10 s time-out and frees it.
int SocketSendBuffer(EngineSocket* socket, SendBuffer buffer);

// 1 ready, 0 time-out, -1 error.
int SocketWaitReadable(platform::SocketHandle fd, int seconds, int microseconds);
int SocketWaitWritable(platform::SocketHandle fd, int seconds, int microseconds);

// non_blocking 1 makes the socket non-blocking, 0 blocking; true on success.
bool SocketSetBlocking(EngineSocket* socket, int non_blocking);
bool SocketSetNonBlockingRaw(platform::SocketHandle fd, int non_blocking);
// Shuts down, closes and frees (same as letting the pointer go).
void SocketClose(EngineSocketPtr socket);

// send: 1 for the send buffer, 0 for the receive buffer. bytes ≤ 0: nothing to do, true.
bool SetSocketBufferSize(platform::SocketHandle fd, int send, int bytes);
// The size, or -1 after "Error %d getting socket buffer size\n".
int GetSocketBufferSize(platform::SocketHandle fd, int send);

// Host-order IPv4 address of a name or dotted text; 0 on failure (logged, except for an empty
// text) or when the address gate (address_gate.h) refuses it.
uint32_t ResolveHostAddress(const char* host);
// Fills socket->peer from host (cut at its first ':') and port; false on failure (logged) or
// when the address gate refuses the address.
bool ResolvePeer(const char* host, int port, EngineSocket* socket);
// The host-order address a TCP connect or UDP peer for host (no port) would be aimed at: the
// resolver's first IPv4 answer, else the classic dotted forms. Nothing is logged and no gate is
// asked: for a check of a name before the engine is given it.
std::optional<uint32_t> LookUpIpv4(std::string_view host);
// Tests replace the system resolver with their own answers (host order; nullopt: no such
// name), for names that change what they stand for; an empty function restores it.
using NameLookup = std::function<std::optional<uint32_t>(const std::string& name)>;
void SetNameLookupForTesting(NameLookup lookup);
// Host-order local address of the most recent successful TCP connect; 0 before any.
uint32_t GetLocalAddress();

}  // namespace zorvi::engine
