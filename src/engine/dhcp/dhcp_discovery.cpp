// The DHCP test's worker: the client socket, the DISCOVERs and the wait for an offer, then
// the report.
#include <algorithm>
#include <new>

#include "engine/address.h"
#include "engine/dhcp/dhcp_context.h"
#include "engine/dhcp/dhcp_endpoints.h"
#include "engine/dhcp/dhcp_engine.h"
#include "engine/dhcp/dhcp_wire.h"
#include "engine/engine_log.h"
#include "engine/net/socket.h"
#include "engine/report/error_report.h"
#include "platform/clock.h"
#include "platform/route_interface.h"
#include "platform/socket_api.h"

namespace zorvi::engine {
namespace {

// One receive wait: long enough to cost nothing, short enough that a terminate request and the
// end of an attempt are noticed in time.
constexpr uint32_t kReceiveSliceMs = 1000;

// A UDP socket with SO_REUSEADDR and SO_BROADCAST, bound to the client port on every local
// address. Null with *error -4 or -6 (logged) when it cannot be had; *in_use tells a port that
// another socket holds from one this process may not bind.
EngineSocketPtr OpenClientSocket(uint16_t port, int32_t* error, bool* in_use) {
  EngineSocketPtr s(new (std::nothrow) EngineSocket());
  if (!s) {
    LogSystemError("no memory for socket");
    *error = kErrNoResource;
    return nullptr;
  }
  StartWinsock();
  s->socket = platform::OpenSocket(platform::SocketKind::kUdp);
  if (!platform::IsValidSocket(s->socket)) {
    LogSystemError("cannot create socket");
    *error = kErrSocket;
    return nullptr;
  }
  if (!platform::SetReuseAddress(s->socket, true)) {
    LogSystemError("\nFailed to set reuse address option");
  }
  // Without it the kernel refuses to send to a broadcast address.
  if (!platform::SetBroadcast(s->socket, true)) {
    LogSystemError("\nFailed to set broadcast option");
  }
  if (platform::BindSocket(s->socket, {0, port}) != 0) {
    // Port 68 is privileged: a process without CAP_NET_BIND_SERVICE ends here, as does one
    // whose port another socket holds without sharing it (a DHCP client of this machine).
    const platform::SocketError cause = platform::LastSocketError();
    LogSystemError("\nFailed to bind to local port/interface");
    *in_use = cause == platform::SocketError::kAddressInUse;
    if (*in_use) LogPrintf("The DHCP client port %d is in use by another program\n", port);
    *error = kErrSocket;
    return nullptr;
  }
  return s;
}

struct Attempt {
  uint32_t sent_at = 0;
  uint32_t timeout_ms = 0;
  int64_t total_ms = 1;
};

// Reads datagrams until the attempt's time is up, an offer is accepted or the test is to
// stop. A flood of foreign datagrams cannot hold it: the time is checked after each one.
bool WaitForOffer(DhcpTestContext& t, platform::SocketHandle fd, uint32_t xid, const Attempt& a) {
  uint8_t buffer[kDhcpReceiveBufferSize];
  for (;;) {
    const uint32_t elapsed = platform::TimeGetTime() - a.sent_at;
    if (elapsed >= a.timeout_ms || t.terminate_requested()) return false;
    platform::PollEntry p{fd, platform::kPollIn, 0};
    const int ready = platform::PollSockets(
        &p, 1, static_cast<int>(std::min(kReceiveSliceMs, a.timeout_ms - elapsed)));
    if (ready > 0) {
      const platform::IoResult n =
          platform::ReceiveBytes(fd, buffer, sizeof(buffer), platform::kNoWait);
      if (n >= 0) {
        const size_t length = static_cast<size_t>(n);
        DhcpOffer offer;
        if (length >= kDhcpMinReply && DhcpXidMatches(buffer, length, xid)) {
          LogWrite("DHCP response received\n");
          if (ParseDhcpOffer(buffer, length, &offer)) {
            t.results.offer_received = true;
            t.results.offered_ip = offer.offered_ip;
            t.results.server_ip = offer.server_ip;
            t.results.relay_ip = offer.relay_ip;
            t.results.received_text = std::move(offer.received_text);
            t.results.received_count = offer.received_count;
            LogPrintf("Offer: address %s, server %s, relay %s\n",
                      IpToText(offer.offered_ip).c_str(), IpToText(offer.server_ip).c_str(),
                      IpToText(offer.relay_ip).c_str());
            t.progress.store(95);
            return true;
          }
        } else {
          LogWrite("DHCP response not for us\n");
        }
      }
    }
    const uint32_t now = platform::TimeGetTime();
    if (now != a.sent_at) {
      const int64_t percent = static_cast<int64_t>(now - a.sent_at) * 100 / a.total_ms;
      t.progress.store(static_cast<int32_t>(std::min<int64_t>(percent, 100)));
    }
  }
}

// The text the page and the report see as the test's log: it is taken before a post moves the
// log's report mark past it.
void KeepAudit(DhcpTestContext& t) {
  std::string text;
  t.results.audit_held = LogGetText(&text) == kErrNone;
  t.results.audit_text = std::move(text);
}

}  // namespace

// The hardware address of the interface the DISCOVER leaves by (the route to where it goes),
// for its chaddr; all zero when there is none (loopback, a tunnel).
DhcpHardwareAddress OutgoingHardwareAddress(uint32_t destination) {
  DhcpHardwareAddress mac{};
  std::string name;
  if (platform::GetBestRouteInterface(destination, nullptr, &name) &&
      platform::GetInterfaceHardwareAddress(name, &mac)) {
    LogPrintf("DHCP client hardware address %02x:%02x:%02x:%02x:%02x:%02x (%s)\n", mac[0], mac[1],
              mac[2], mac[3], mac[4], mac[5], name.c_str());
  }
  return mac;
}

int RunDhcpDiscovery(DhcpTestContext& t) {
  const DhcpEndpoints endpoints = GetDhcpEndpoints();
  int32_t error = 0;
  EngineSocketPtr s = OpenClientSocket(endpoints.client_port, &error, &t.results.port_in_use);
  if (!s) {
    LogWrite("Failed to create udp socket\n");
    return error;
  }
  const uint32_t xid = DhcpXidAt(platform::TimeGetTime());
  const std::vector<uint8_t> discover = BuildDhcpDiscover(
      xid, t.settings.requested_codes, OutgoingHardwareAddress(endpoints.server_address));
  t.start_time.store(platform::TimeGetTime());
  t.progress.store(1);
  Attempt attempt;
  attempt.timeout_ms = static_cast<uint32_t>(t.settings.timeout_seconds) * 1000u;
  attempt.total_ms = static_cast<int64_t>(t.settings.attempts) * attempt.timeout_ms;
  if (attempt.total_ms <= 0) attempt.total_ms = 1;

  const platform::Ipv4Endpoint server{endpoints.server_address, endpoints.server_port};
  bool accepted = false;
  for (int32_t i = 0; i < t.settings.attempts && !accepted && !t.terminate_requested(); ++i) {
    const platform::IoResult sent =
        platform::SendTo(s->socket, discover.data(), discover.size(), 0, server);
    if (sent != static_cast<platform::IoResult>(discover.size())) {
      LogSystemError("Send failed");
      break;
    }
    LogWrite("DHCP discover sent - waiting for offer...\n");
    attempt.sent_at = platform::TimeGetTime();
    accepted = WaitForOffer(t, s->socket, xid, attempt);
  }
  LogWrite(accepted ? "\nDHCP test complete\n" : "\nDHCP server not detected\n");
  s.reset();
  t.progress.store(100);
  return kErrNone;
}

void RunDhcpWorker(DhcpTestContext& t) {
  t.status.store(kStatusTesting);
  LogWrite("\nStarting DHCP Test\n");
  if (!t.settings.requested_text.empty()) {
    LogPrintf("Requesting options %s\n", t.settings.requested_text.c_str());
  }
  int32_t error = kErrNone;
  if (!t.terminate_requested()) error = RunDhcpDiscovery(t);
  if (error != kErrNone) {
    // The error report goes before the failed status is shown, so that whoever reads the
    // results at that status finds the error report's id.
    SetLastTestError(error);
    KeepAudit(t);
    if (error == kErrSocket) {
      // A port another program holds is no matter of privileges: a code of its own.
      PostErrorReport(t.settings.report_server.get(), kDhcpErrorPlugin,
                      t.results.port_in_use ? kDhcpPortInUseErrorCode : kDhcpBindErrorCode,
                      kDhcpErrorServerText, &t.results.report_id);
    }
    FinishTestFailed(&t, error);
    return;
  }
  if (t.terminate_requested()) {
    KeepAudit(t);
    t.status.store(kStatusTerminated);
    return;
  }
  KeepAudit(t);
  if (t.settings.report_server) {
    t.status.store(kStatusSendingReport);
    PostDhcpReport(t);
  }
  FinishTestComplete(&t);
}

}  // namespace zorvi::engine
