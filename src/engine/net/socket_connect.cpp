// TCP connect with a time-out and a measured connect time.
#include <atomic>
#include <string>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/net/socket.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// Written after each successful connect and readable from any thread through GetLocalAddress.
std::atomic<uint32_t> g_local_address{0};

// Non-blocking connect, then up to two rounds of waiting for writability and checking the
// pending error. The socket is switched back to blocking whatever the outcome.
bool ConnectWithTimeout(EngineSocket* s, int timeout_ms) {
  // The time-out is split for the waits: 2500 ms gives 2 s and 500000 µs.
  const int seconds = timeout_ms / 1000;
  const int micros = (timeout_ms % 1000) * 1000;
  // An argument of 1 makes the socket non-blocking, so the connect returns at once instead of
  // waiting.
  SocketSetBlocking(s, 1);
  bool ok = false;
  int rc = platform::ConnectSocket(s->socket, s->peer);
  const platform::SocketError error =
      rc == 0 ? platform::SocketError::kNone : platform::LastSocketError();
  // A connect still in progress, a would-block or an interruption counts as pending; any other
  // error fails at once.
  if (rc == 0) {
    ok = true;
  } else if (error == platform::SocketError::kInProgress ||
             error == platform::SocketError::kWouldBlock ||
             error == platform::SocketError::kInterrupted) {
    ok = true;
    // Each round waits up to the full time-out and then reads the pending error, so a connect can
    // take up to twice timeout_ms. A failed wait or a non-zero pending error ends the rounds.
    for (int round = 0; round < 2 && ok; ++round) {
      if (SocketWaitWritable(s->socket, seconds, micros) <= 0) {
        ok = false;
        break;
      }
      int pending = 0;
      if (!platform::ConnectError(s->socket, &pending)) {
        LogPrintf("Error %d getting socket error\n", platform::LastSocketErrorCode());
        ok = false;
      } else if (pending != 0) {
        ok = false;
      }
    }
  }
  SocketSetBlocking(s, 0);
  if (ok) {
    platform::Ipv4Endpoint local{};
    if (platform::LocalEndpoint(s->socket, &local)) g_local_address.store(local.address);
  }
  return ok;
}

}  // namespace

uint32_t GetLocalAddress() {
  return g_local_address.load();
}

EngineSocketPtr TcpConnect(const char* host, int port, int* time_ms, int receive_size,
                           int send_size, int timeout_ms) {
  // An empty or missing host returns before fail, so *time_ms is left unchanged in that case.
  if (host == nullptr || *host == '\0') return nullptr;
  std::string name = host;
  if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  auto fail = [time_ms] {
    if (time_ms != nullptr) *time_ms = -1;
    return nullptr;
  };
  EngineSocketPtr s = SocketOpen(platform::SocketKind::kTcp, 0, false);
  if (!s) return fail();
  // Only the low 16 bits are kept: 65616 connects to port 80, while 65536 becomes 0 and is
  // refused.
  const int port16 = port & 0xFFFF;
  if (port16 == 0) {
    LogPrintf("TcpConnect: Bad port (%d)\n", port16);
    return fail();
  }
  // Buffer sizes are set before connecting; a failed set is logged but does not stop the connect.
  if (receive_size > 0) SetSocketBufferSize(s->socket, 0, receive_size);
  if (send_size > 0) SetSocketBufferSize(s->socket, 1, send_size);
  if (!ResolvePeer(name.c_str(), port16, s.get())) return fail();
  LogPrintf("TcpConnect: Connecting to %s port %d...\n", IpToText(s->peer.address).c_str(), port16);
  // The clock starts after name resolution, so the measured time covers only the connect.
  const uint32_t start = platform::TimeGetTime();
  if (!ConnectWithTimeout(s.get(), timeout_ms)) {
    LogPrintf("Connect failed [%s:%d]\n", name.c_str(), port16);
    return fail();
  }
  int elapsed = static_cast<int>(platform::TimeGetTime() - start);
  // A connect measured at 0 ms is reported as 1, so a success never reports 0.
  if (elapsed == 0) elapsed = 1;
  LogPrintf("TcpConnect: Socket %d connected OK. Rtt=%d\n", static_cast<int>(s->socket), elapsed);
  if (time_ms != nullptr) *time_ms = elapsed;
  return s;
}

EngineSocketPtr TcpConnectDefault(const char* host, int port) {
  return TcpConnect(host, port, nullptr, 0, 0, kDefaultConnectTimeoutMs);
}

EngineSocketPtr TcpConnectTimed(const char* host, int port, int* time_ms) {
  return TcpConnect(host, port, time_ms, 0, 0, kDefaultConnectTimeoutMs);
}

EngineSocketPtr TcpConnectSized(const char* host, int port, int* time_ms, int receive_size,
                                int send_size) {
  return TcpConnect(host, port, time_ms, receive_size, send_size, kDefaultConnectTimeoutMs);
}

// socket must already be open. It is left non-blocking, and -1 covers both a connect still in
// progress and a failure.
int TcpConnectStart(const char* host, int port, EngineSocket* socket) {
  if (socket == nullptr || !ResolvePeer(host, port, socket)) return -1;
  if (!SocketSetBlocking(socket, 1)) return -1;
  return platform::ConnectSocket(socket->socket, socket->peer) == 0 ? 0 : -1;
}

}  // namespace zorvi::engine
