/*
 * Serves SIP on one port number over both UDP and TCP, answering each request through Answer.
 * OnDatagram handles datagrams, one request each. Each TCP connection runs ServeTcp, which buffers
 * the byte stream and answers every complete request in order. Answer applies the VoIP settings:
 * an optional digest challenge against a per-responder nonce and optional address rewriting. It
 * logs each answer and counts requests, challenges, authentications and broken input for
 * counters().
 */
#include "testserver/voip/sip_responder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace zorvi::testserver {
namespace {

constexpr int kIdleMs = 30000;
constexpr int kSendTimeoutMs = 10000;
constexpr int kMaxTcpConnections = 64;
constexpr int kFreePortAttempts = 16;  // tries for a port free in both UDP and TCP

// Two 32-bit draws give 16 lowercase hex digits. The nonce is made once per responder, so every
// challenge it sends carries the same nonce.
std::string MakeNonce() {
  std::random_device device;
  char text[17];
  std::snprintf(text, sizeof(text), "%08x%08x", device(), device());
  return text;
}

}  // namespace

SipResponder::SipResponder(const ServerSettings& settings, RequestLogger log)
    : settings_(settings), log_(std::move(log)), nonce_(MakeNonce()) {}

SipResponder::~SipResponder() {
  Stop();
}

bool SipResponder::Start(const std::string& address, uint16_t port, std::string* error) {
  // With port 0 the kernel picks the UDP port and the TCP listener must take the same number,
  // which some other TCP socket on the machine may hold already: then both try a new one (the
  // UDP socket of the failed try stays bound until the next, so the kernel picks another).
  const int attempts = port == 0 ? kFreePortAttempts : 1;
  // A fixed port gets a single try. If every try fails, error holds the message from the last
  // failure.
  for (int i = 0; i < attempts; ++i) {
    if (!udp_.Start(
            address, port, [this](const Datagram& d) { OnDatagram(d); }, error)) {
      return false;
    }
    tcp_ = std::make_unique<TcpListener>(
        [this](UniqueFd fd, int stop_fd) { ServeTcp(std::move(fd), stop_fd); }, [](UniqueFd) {},
        kMaxTcpConnections);
    // TCP binds to udp_.port(), so both sockets use the same number even when the kernel chose it.
    if (tcp_->Start(address, udp_.port(), error)) return true;
    udp_.Stop();
    tcp_.reset();
  }
  return false;
}

void SipResponder::Stop() {
  if (tcp_) tcp_->Stop();
  udp_.Stop();
}

SipCounters SipResponder::counters() const {
  return {requests_.load(), challenged_.load(), authenticated_.load(), broken_.load()};
}

std::string SipResponder::Answer(const sip::SipRequest& r, const std::string& peer, bool tcp) {
  // Counted before the method check, so ACK and unknown methods are included in requests.
  ++requests_;
  const VoipSettings& v = settings_.voip;
  sip::SipAnswer answer;
  answer.rewrite = v.sip_rewrite;
  const bool known =
      r.method == "REGISTER" || r.method == "INVITE" || r.method == "BYE" || r.method == "OPTIONS";
  // ACK gets no response and no log entry. The empty string tells both callers to send nothing.
  if (r.method == "ACK") return "";
  // With challenges on, a request without credentials gets 407 with the realm and nonce. Wrong
  // credentials get 403, and valid ones count as authenticated. With challenges off, every known
  // method passes.
  if (!known) {
    answer.status = 501;
    answer.reason = "Not Implemented";
  } else if (v.sip_challenge && r.authorization.empty()) {
    answer.status = 407;
    answer.reason = "Proxy Authentication Required";
    answer.extra_headers.push_back("Proxy-Authenticate: Digest realm=\"" + v.sip_realm +
                                   "\", nonce=\"" + nonce_ + "\", algorithm=MD5");
    ++challenged_;
  } else if (v.sip_challenge && !sip::DigestMatches(r, v.sip_realm, nonce_)) {
    answer.status = 403;
    answer.reason = "Forbidden";
  } else {
    if (v.sip_challenge) ++authenticated_;
    // Only a successful INVITE echoes the request body.
    if (r.method == "INVITE") answer.body = r.body;
  }
  if (log_) {
    log_(RequestLogEntry{peer, "SIP", r.method, answer.status, answer.body.size(), 0,
                         tcp ? "tcp" : "udp"});
  }
  return sip::BuildSipResponse(r, answer);
}

void SipResponder::OnDatagram(const Datagram& d) {
  sip::SipRequest r;
  // A datagram cannot be continued, so an incomplete request counts as broken just like a
  // malformed one. Bytes after the first request are ignored.
  if (sip::ParseSipRequest(d.bytes, &r) <= 0) {
    ++broken_;
    return;
  }
  const std::string peer = AddressText(d.from);
  // Only the text before the first ':' of the peer address goes to the log.
  const std::string response = Answer(r, peer.substr(0, peer.find(':')), false);
  if (!response.empty()) udp_.SendTo(response, d.from);
}

void SipResponder::ServeTcp(UniqueFd fd, int stop_fd) {
  uint16_t port = 0;
  const std::string peer = PeerAddress(fd.get(), &port);
  std::string buffer;
  std::vector<char> chunk(4096);
  for (;;) {
    // Every complete request in the buffer is answered before more is read.
    for (;;) {
      sip::SipRequest r;
      const int64_t used = sip::ParseSipRequest(buffer, &r);
      // Broken input closes the connection. The parser also returns -1 once the buffer passes
      // kMaxRequestBytes, which bounds the buffer.
      if (used < 0) {
        ++broken_;
        return;
      }
      if (used == 0) break;
      buffer.erase(0, static_cast<size_t>(used));
      const std::string response = Answer(r, peer, true);
      if (!response.empty() && !SendAll(fd.get(), response, stop_fd, kSendTimeoutMs)) return;
    }
    // The connection ends after 30 s idle, on stop, on a wait error, or when recv returns 0
    // because the peer closed or fails.
    if (WaitFor(fd.get(), POLLIN, stop_fd, kIdleMs) != Wait::kReady) return;
    const ssize_t n = recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n <= 0) return;
    buffer.append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace zorvi::testserver
