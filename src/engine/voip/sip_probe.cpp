#include "engine/voip/sip_probe.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/voip/sip_message.h"
#include "engine/voip/voip_context.h"
#include "platform/clock.h"
#include "platform/socket_api.h"

namespace zorvi::engine {
namespace {

// The receive waits are cut into slices so that a terminate request is seen promptly.
constexpr int kSliceMs = 50;

uint16_t LocalPort(const EngineSocket& socket) {
  platform::Ipv4Endpoint local{};
  return platform::LocalEndpoint(socket.socket, &local) ? local.port : 0;
}

std::string AddressText(uint32_t host_order, uint16_t port) {
  return IpToText(host_order) + ":" + std::to_string(port);
}

// Over UDP a datagram counts only when it comes from the server's SIP address and port: anything
// else reaching the socket (a stray sender, a reflection of another port) is not an answer.
// Waits up to wait_ms; the bytes of one datagram, 0 when none came (or one from elsewhere), -1
// when the socket failed.
int ReceiveFromServer(SipProbe* probe, int wait_ms, char* buffer, int size) {
  EngineSocket* s = probe->socket.get();
  if (SocketWaitReadable(s->socket, 0, wait_ms * 1000) <= 0) return 0;
  platform::Ipv4Endpoint from{};
  const platform::IoResult n =
      platform::ReceiveFrom(s->socket, buffer, static_cast<size_t>(size), platform::kNoWait, &from);
  if (n < 0) {
    // A port the server does not serve answers with an ICMP error, which a later send repeats.
    return 0;
  }
  // A sender that is not IPv4 comes as 0.0.0.0:0, which is never the server.
  if (from != s->peer) {
    ++probe->strangers;
    return 0;
  }
  return static_cast<int>(n);
}

bool SendRequest(SipProbe* probe, const std::string& request) {
  EngineSocket* s = probe->socket.get();
  if (probe->udp) {
    const platform::IoResult sent =
        platform::SendTo(s->socket, request.data(), request.size(), 0, s->peer);
    return sent == static_cast<platform::IoResult>(request.size());
  }
  return SocketSendAll(s, 10, 0, request.data(), static_cast<int>(request.size())) > 0;
}

}  // namespace

void OpenSipProbe(SipProbe* probe, const ServerConfig& server, uint32_t flags) {
  probe->socket.reset();
  probe->alg_result = 0;
  probe->echo_compared = false;
  probe->other_answers = 0;
  probe->strangers = 0;
  probe->udp = (flags & kSipUdpFlag) != 0;
  if ((flags & (kSipRegisterFlag | kSipInviteFlag | kSipByeFlag)) == 0) {
    LogWrite("Not doing SIP tests\n");
    return;
  }
  probe->port = server.sip_port;
  probe->server_ip = server.address;
  const std::string host = IpToText(server.address);
  if (probe->udp) {
    // Bound now rather than at the first send: an unbound socket has no port to name yet, and
    // the first request's Via and From would carry port 0.
    EngineSocketPtr s = SocketOpen(platform::SocketKind::kUdp, 0, true);
    if (s && ResolvePeer(host.c_str(), probe->port, s.get())) {
      probe->socket = std::move(s);
    } else {
      LogWrite("Failed to create UDP socket for SIP test\n");
    }
  } else {
    LogWrite("Opening SIP socket\n");
    probe->socket = TcpConnectDefault(host.c_str(), probe->port);
    if (!probe->socket) LogWrite("Failed to connect to SIP socket\n");
  }
}

int32_t SipAlgVerdict(const SipProbe& probe, uint32_t flags) {
  if ((flags & (kSipRegisterFlag | kSipInviteFlag | kSipByeFlag)) == 0) return kSipAlgNotRun;
  if (probe.alg_result != 0) return 1;
  return probe.echo_compared ? 0 : kSipAlgFailed;
}

void CloseSipProbe(SipProbe* probe) {
  if (probe->socket) SocketClose(std::move(probe->socket));
}

int32_t RunSipTransaction(const char* method, SipProbe* probe, uint32_t local_ip, bool enabled,
                          const std::atomic<int32_t>* terminate) {
  if (!probe->socket || !enabled) return -1;
  const int32_t cseq = ++probe->transactions;
  const std::string local = AddressText(local_ip, LocalPort(*probe->socket));
  SipRequestParts parts;
  parts.method = method;
  parts.server_text = AddressText(probe->server_ip, probe->port);
  parts.server_ip = IpToText(probe->server_ip);
  parts.local_text = local;
  parts.udp = probe->udp;
  parts.cseq = cseq;
  if (std::strcmp(method, "INVITE") == 0) parts.body = SipSdpBody(local);
  SipResponseReader reader(method, cseq, "sip:" + local, parts.body);

  std::vector<char> buffer(kSipReceiveBytes);
  // The VoIP test's exchange wait (5 s; shorter only in tests), and the limit in proportion.
  const uint32_t wait_ms = VoipTimeoutMs();
  const uint32_t limit_ms = wait_ms / 5 * (kSipTransactionLimitMs / 1000);
  const uint32_t began = platform::TimeGetTime();
  bool send = true;
  for (;;) {
    if (send) {
      send = false;
      if (reader.has_digest()) {
        parts.authorization = SipAuthorizationLine(parts.server_text, reader.nonce(),
                                                   reader.realm(), reader.digest());
      }
      const std::string request = BuildSipRequest(parts);
      probe->via_line = SipViaLine(parts.udp, local);
      LogPrintf("SIP sending: %s\r\n", method);
      reader.StartRound(probe->via_line, platform::TimeGetTime());
      if (!SendRequest(probe, request)) break;
    }
    if (terminate != nullptr && terminate->load() != 0) break;
    const int n = probe->udp ? ReceiveFromServer(probe, kSliceMs, buffer.data(),
                                                 static_cast<int>(buffer.size()))
                             : SocketReceive(probe->socket.get(), 0, kSliceMs * 1000, buffer.data(),
                                             static_cast<int>(buffer.size()));
    const uint32_t now = platform::TimeGetTime();
    if (n > 0) {
      const SipResponseReader::Step step =
          reader.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), now);
      if (step == SipResponseReader::Step::kFinished || step == SipResponseReader::Step::kEnded) {
        break;
      }
      if (step == SipResponseReader::Step::kNewRound) send = true;
    } else if (n < 0 && !probe->udp) {
      break;  // the connection is gone: nothing more can come
    }
    if (reader.alg()) probe->alg_result = 1;
    if (send) continue;
    const bool quiet = n <= 0 && now - reader.last_mark() >= wait_ms;
    if (quiet || now - began >= limit_ms) {
      LogWrite("SIP measure: response timeout\r\n");
      break;
    }
  }
  if (reader.alg()) probe->alg_result = 1;
  if (reader.echo_compared()) probe->echo_compared = true;
  probe->other_answers += reader.ignored();
  return reader.result();
}

}  // namespace zorvi::engine
