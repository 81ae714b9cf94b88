// The server's SIP port, over UDP and TCP on the same port number: answers REGISTER and BYE with
// 200, INVITE with 200 and the offered SDP echoed, OPTIONS with 200 and anything else but ACK
// with 501; echoes every Via line as it came. With sip_challenge, a request without a valid
// Proxy-Authorization gets "407 Proxy Authentication Required" with a Digest realm and nonce,
// and one whose digest does not match gets "403 Forbidden". With sip_rewrite, it changes the
// agent's address in the Via lines and the SDP it echoes (to 192.0.2.1), as a SIP ALG on the
// way would.
//
// One log line per request: "<peer> SIP <method> <status> <body bytes>B 0ms (udp|tcp)".
// A TCP connection may carry any number of requests; it ends when the client closes, after
// 30 s without a request, or when a request is broken or larger than 64 KiB.
//
// Ownership: the responder owns its endpoint, listener and their threads.
// Thread safety: Start/Stop from the owning thread; counters from any thread.
// Failure: Start answers false with words.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "testserver/common/server_settings.h"
#include "testserver/common/tcp_listener.h"
#include "testserver/common/udp_endpoint.h"
#include "testserver/http/http_connection.h"
#include "testserver/voip/sip_request.h"

namespace zorvi::testserver {

struct SipCounters {
  uint64_t requests = 0;
  uint64_t challenged = 0;     // 407s sent
  uint64_t authenticated = 0;  // requests whose digest matched
  uint64_t broken = 0;         // requests that could not be read
};

class SipResponder {
 public:
  SipResponder(const ServerSettings& settings, RequestLogger log);
  ~SipResponder();
  SipResponder(const SipResponder&) = delete;
  SipResponder& operator=(const SipResponder&) = delete;

  // Binds UDP and TCP to the same port (port 0: one free for both).
  bool Start(const std::string& address, uint16_t port, std::string* error);
  void Stop();
  uint16_t port() const { return udp_.port(); }
  SipCounters counters() const;
  // The nonce of this server's challenges.
  const std::string& nonce() const { return nonce_; }

 private:
  // The response to one request.
  std::string Answer(const sip::SipRequest& request, const std::string& peer, bool tcp);
  void OnDatagram(const Datagram& d);
  void ServeTcp(UniqueFd fd, int stop_fd);

  const ServerSettings settings_;
  RequestLogger log_;
  std::string nonce_;
  UdpEndpoint udp_;
  std::unique_ptr<TcpListener> tcp_;
  std::atomic<uint64_t> requests_{0}, challenged_{0}, authenticated_{0}, broken_{0};
};

}  // namespace zorvi::testserver
