// Socket records, start-up, options and name resolution.
#include "engine/net/socket.h"

#include <cstring>
#include <new>
#include <string>

#include "base/thread_annotations.h"
#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/net/address_gate.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/name_lookup.h"
#include "platform/socket_startup.h"

namespace zorvi::engine {
namespace {

// Set after the first start-up attempt whether or not it succeeded, so a failed start-up is logged
// once and not tried again.
std::atomic<bool> g_started{false};
// The period last requested by SetTimerResolution, and whether the platform accepted it.
std::atomic<uint32_t> g_timer_period{0};
std::atomic<bool> g_timer_held{false};

Mutex g_lookup_mutex;
// The test replacement for the resolver, read and written only under g_lookup_mutex; allocated
// once and never freed.
NameLookup& LookupForTesting() REQUIRES(g_lookup_mutex) {
  static auto* lookup = new NameLookup();
  return *lookup;
}

// First IPv4 address of a name through the system resolver; false when it has no entry.
bool LookupName(const std::string& name, bool* has_entry, uint32_t* network_order) {
  NameLookup replaced;
  {
    MutexLock lock(&g_lookup_mutex);
    // The function is copied under the lock and called outside it. A resolver call never holds the
    // mutex, and a replacement made in the meantime does not affect this call.
    replaced = LookupForTesting();
  }
  // An empty function converts to false, which sends the lookup to the system resolver.
  if (replaced) {
    const std::optional<uint32_t> host_order = replaced(name);
    *has_entry = host_order.has_value();
    // Test answers are in host order and are turned into network order here, so both branches hand
    // back the same order.
    if (host_order) *network_order = platform::HostToNetwork32(*host_order);
    return host_order.has_value();
  }
  const platform::Ipv4Answer answer = platform::LookUpIpv4Address(name);
  *has_entry = answer.has_entry;
  if (answer.address) *network_order = platform::HostToNetwork32(*answer.address);
  return answer.address.has_value();
}

}  // namespace

EngineSocket::~EngineSocket() {
  if (platform::IsValidSocket(socket)) {
    platform::ShutdownSocket(socket);
    platform::CloseSocket(socket);
    socket = platform::kInvalidSocket;
  }
  // magic drops from kSocketMagic to 0 once the record is destroyed.
  magic.store(0);
}

void StartWinsock() {
  if (!g_started.load(std::memory_order_acquire)) {
    if (platform::SocketLibraryStartup(2, 0) != 0) LogSystemError("Unable to load WinSock DLL");
    g_started.store(true, std::memory_order_release);
  }
  // This runs on every call, not only the first, so each socket opened asks for the timer period
  // again.
  SetTimerResolution();
}

void SetTimerResolution() {
  platform::TimerCaps caps{};
  if (!platform::TimeGetDevCaps(&caps)) return;
  // The period is at least 1 and no more than period_max: a minimum of 0 with a maximum of 1000
  // gives 1.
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

EngineSocketPtr SocketOpen(platform::SocketKind kind, uint16_t local_port, bool force_bind) {
  // nothrow new gives null rather than an exception when memory runs out.
  EngineSocketPtr s(new (std::nothrow) EngineSocket());
  if (!s) {
    LogSystemError("no memory for socket");
    return nullptr;
  }
  StartWinsock();
  s->socket = platform::OpenSocket(kind);
  if (!platform::IsValidSocket(s->socket)) {
    LogSystemError("cannot create socket");
    // Dropping s here runs the destructor, which skips closing because the handle is invalid;
    // after the bind failure below it shuts down and closes the open socket.
    return nullptr;
  }
  if (!force_bind && local_port == 0) return s;
  // Address 0 is the wildcard, so the bind fixes only the local port.
  if (platform::BindSocket(s->socket, {0, local_port}) != 0) {
    LogSystemError("\nFailed to bind to local port/interface");
    return nullptr;
  }
  return s;
}

EngineSocketPtr UdpOpen(const char* host, int port, uint16_t local_port) {
  EngineSocketPtr s = SocketOpen(platform::SocketKind::kUdp, local_port, false);
  if (!s || host == nullptr) return s;
  if (!ResolvePeer(host, port, s.get())) return nullptr;
  return s;
}

std::optional<uint32_t> LookUpIpv4(std::string_view host) {
  const std::string name(host);
  bool has_entry = false;
  uint32_t address = 0;
  // The resolver is asked first, and dotted text is parsed only when the resolver gives no
  // address; the result is converted back to host order.
  if (!LookupName(name, &has_entry, &address) && !ParseDottedAddress(name, &address)) {
    return std::nullopt;
  }
  return platform::NetworkToHost32(address);
}

void SetNameLookupForTesting(NameLookup lookup) {
  MutexLock lock(&g_lookup_mutex);
  LookupForTesting() = std::move(lookup);
}

bool ResolvePeer(const char* host, int port, EngineSocket* socket) {
  std::string name = host != nullptr ? host : "";
  if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  // The peer is cleared first, so any failure below leaves it zeroed rather than holding an
  // earlier target.
  socket->peer = platform::Ipv4Endpoint{};
  bool has_entry = false;
  uint32_t address = 0;
  if (!LookupName(name, &has_entry, &address) && !ParseDottedAddress(name, &address)) {
    LogSystemError("Failed to resolve name (gethostbyname())");
    return false;
  }
  // The address the socket is aimed at, shown to the gate of whoever asked for it.
  if (!AddressAllowed(name, platform::NetworkToHost32(address))) return false;
  socket->peer.address = platform::NetworkToHost32(address);
  // The port is truncated to 16 bits: 65616 becomes 80.
  socket->peer.port = static_cast<uint16_t>(port);
  return true;
}

uint32_t ResolveHostAddress(const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  bool has_entry = false;
  uint32_t address = 0;
  bool ok = LookupName(host, &has_entry, &address);
  // Unlike LookUpIpv4 and ResolvePeer, this tries dotted text only when the resolver had no entry
  // for the name at all.
  if (!ok && !has_entry) ok = ParseDottedAddress(host, &address);
  // An address of 0 is refused because 0 is this function's failure value.
  if (!ok || address == 0) {
    LogPrintf("gethostbyname: failed to resolve ip address from '%s'\n", host);
    return 0;
  }
  if (!AddressAllowed(host, platform::NetworkToHost32(address))) return 0;
  return platform::NetworkToHost32(address);
}

bool SocketSetNonBlockingRaw(platform::SocketHandle fd, int non_blocking) {
  return platform::SetSocketNonBlocking(fd, non_blocking != 0);
}

bool SocketSetBlocking(EngineSocket* socket, int non_blocking) {
  return socket != nullptr && SocketSetNonBlockingRaw(socket->socket, non_blocking);
}

void SocketClose(EngineSocketPtr socket) {
  socket.reset();
}

int GetSocketBufferSize(platform::SocketHandle fd, int send) {
  int size = 0;
  if (!platform::GetSocketBufferSize(
          fd, send != 0 ? platform::SocketBuffer::kSend : platform::SocketBuffer::kReceive,
          &size)) {
    LogPrintf("Error %d getting socket buffer size\n", platform::LastSocketErrorCode());
    return -1;
  }
  return size;
}

bool SetSocketBufferSize(platform::SocketHandle fd, int send, int bytes) {
  if (bytes <= 0) return true;
  const bool set = platform::SetSocketBufferSize(
      fd, send != 0 ? platform::SocketBuffer::kSend : platform::SocketBuffer::kReceive, bytes);
  // The set call's error code is saved before the read-back below can replace it, and restored
  // before LogSystemError runs.
  int error = platform::LastSocketErrorCode();
  int actual = GetSocketBufferSize(fd, send);
  LogPrintf("Set %s buffer size to %d. (%d set)\n", send != 0 ? "send" : "receive", bytes, actual);
  if (!set) {
    LogPrintf("Error %d setting socket buffer size\n", error);
    platform::SetLastSocketErrorCode(error);
    LogSystemError("Failed to set socket buffer size");
    return false;
  }
  return true;
}

}  // namespace zorvi::engine
