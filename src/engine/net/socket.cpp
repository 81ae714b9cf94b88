// Socket records, start-up, options and name resolution.
#include "engine/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "base/thread_annotations.h"
#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/net/address_gate.h"
#include "platform/clock.h"
#include "platform/socket_startup.h"

namespace zorvi::engine {
namespace {

std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_timer_period{0};
std::atomic<bool> g_timer_held{false};

Mutex g_lookup_mutex;
NameLookup& LookupForTesting() REQUIRES(g_lookup_mutex) {
  static auto* lookup = new NameLookup();
  return *lookup;
}

// First IPv4 address of a name through the system resolver; false when it has no entry.
bool LookupName(const std::string& name, bool* has_entry, uint32_t* network_order) {
  NameLookup replaced;
  {
    MutexLock lock(&g_lookup_mutex);
    replaced = LookupForTesting();
  }
  if (replaced) {
    const std::optional<uint32_t> host_order = replaced(name);
    *has_entry = host_order.has_value();
    if (host_order) *network_order = htonl(*host_order);
    return host_order.has_value();
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  *has_entry = false;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  *has_entry = true;
  bool found = false;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      *network_order = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

}  // namespace

EngineSocket::~EngineSocket() {
  if (socket >= 0) {
    shutdown(socket, SHUT_RDWR);
    close(socket);
    socket = -1;
  }
  magic.store(0);
}

void StartWinsock() {
  if (!g_started.load(std::memory_order_acquire)) {
    if (platform::SocketLibraryStartup(2, 0) != 0) LogSystemError("Unable to load WinSock DLL");
    g_started.store(true, std::memory_order_release);
  }
  SetTimerResolution();
}

void SetTimerResolution() {
  platform::TimerCaps caps{};
  if (!platform::TimeGetDevCaps(&caps)) return;
  uint32_t period = caps.period_min < 1 ? 1 : caps.period_min;
  if (period > caps.period_max) period = caps.period_max;
  g_timer_period.store(period);
  if (!platform::TimeBeginPeriod(period)) {
    LogWrite("Failed to change timer resolution\n");
  } else {
    g_timer_held.store(true);
  }
}

uint32_t TimerPeriodMs() {
  return g_timer_period.load();
}
bool TimerPeriodHeld() {
  return g_timer_held.load();
}

EngineSocketPtr SocketOpen(int type, int protocol, uint16_t local_port, bool force_bind) {
  EngineSocketPtr s(new (std::nothrow) EngineSocket());
  if (!s) {
    LogSystemError("no memory for socket");
    return nullptr;
  }
  StartWinsock();
  s->socket = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (s->socket < 0) {
    LogSystemError("cannot create socket");
    return nullptr;
  }
  if (!force_bind && local_port == 0) return s;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(local_port);
  if (bind(s->socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    LogSystemError("\nFailed to bind to local port/interface");
    return nullptr;
  }
  return s;
}

EngineSocketPtr UdpOpen(const char* host, int port, uint16_t local_port) {
  EngineSocketPtr s = SocketOpen(SOCK_DGRAM, IPPROTO_UDP, local_port, false);
  if (!s || host == nullptr) return s;
  if (!ResolvePeer(host, port, s.get())) return nullptr;
  return s;
}

std::optional<uint32_t> LookUpIpv4(std::string_view host) {
  const std::string name(host);
  bool has_entry = false;
  uint32_t address = 0;
  if (!LookupName(name, &has_entry, &address) && !ParseDottedAddress(name, &address)) {
    return std::nullopt;
  }
  return ntohl(address);
}

void SetNameLookupForTesting(NameLookup lookup) {
  MutexLock lock(&g_lookup_mutex);
  LookupForTesting() = std::move(lookup);
}

bool ResolvePeer(const char* host, int port, EngineSocket* socket) {
  std::string name = host != nullptr ? host : "";
  if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  socket->peer = sockaddr_in{};
  bool has_entry = false;
  uint32_t address = 0;
  if (!LookupName(name, &has_entry, &address) && !ParseDottedAddress(name, &address)) {
    LogSystemError("Failed to resolve name (gethostbyname())");
    return false;
  }
  // The address the socket is aimed at, shown to the gate of whoever asked for it.
  if (!AddressAllowed(name, ntohl(address))) return false;
  socket->peer.sin_family = AF_INET;
  socket->peer.sin_addr.s_addr = address;
  socket->peer.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

uint32_t ResolveHostAddress(const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  bool has_entry = false;
  uint32_t address = 0;
  bool ok = LookupName(host, &has_entry, &address);
  if (!ok && !has_entry) ok = ParseDottedAddress(host, &address);
  if (!ok || address == 0) {
    LogPrintf("gethostbyname: failed to resolve ip address from '%s'\n", host);
    return 0;
  }
  if (!AddressAllowed(host, ntohl(address))) return 0;
  return ntohl(address);
}

bool SocketSetNonBlockingRaw(int fd, int non_blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = non_blocking != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool SocketSetBlocking(EngineSocket* socket, int non_blocking) {
  return socket != nullptr && SocketSetNonBlockingRaw(socket->socket, non_blocking);
}

void SocketClose(EngineSocketPtr socket) {
  socket.reset();
}

int GetSocketBufferSize(int fd, int send) {
  int size = 0;
  socklen_t len = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, send != 0 ? SO_SNDBUF : SO_RCVBUF, &size, &len) != 0) {
    LogPrintf("Error %d getting socket buffer size\n", errno);
    return -1;
  }
  return size;
}

bool SetSocketBufferSize(int fd, int send, int bytes) {
  if (bytes <= 0) return true;
  int rc = setsockopt(fd, SOL_SOCKET, send != 0 ? SO_SNDBUF : SO_RCVBUF, &bytes, sizeof(bytes));
  int error = errno;
  int actual = GetSocketBufferSize(fd, send);
  LogPrintf("Set %s buffer size to %d. (%d set)\n", send != 0 ? "send" : "receive", bytes, actual);
  if (rc != 0) {
    LogPrintf("Error %d setting socket buffer size\n", error);
    errno = error;
    LogSystemError("Failed to set socket buffer size");
    return false;
  }
  return true;
}

}  // namespace zorvi::engine
