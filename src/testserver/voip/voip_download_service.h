// The VoIP download port: streams voice packets to the agent.
//
//   ReceiveSessionStart(bytes, seconds, pps, dscp) → ReceiveSessionAck, then pps × seconds
//   VoiceData packets of `bytes` bytes (at least 22), packet i in its slot 0.5 ms + i / pps s
//   after the acknowledgement, each carrying its index and its send time in whole ms from the
//   acknowledgement, read as it leaves (a packet never leaves in the first or last 50 µs of one
//   of those ms, where the agent's clock could put it in the neighbouring one). A repeated start
//   for a stream that runs begins it afresh.
//
// The downstream impairment of the settings acts on the way out, as a network after the
// server would: a dropped packet is not sent; a delayed one leaves that many ms late, its send
// time less the delay (the delay is the network's, however late the server's own thread woke);
// the first of a swapped pair leaves 1 ms after the second, with the send time of its own slot.
// Requests outside the limits (no rate, more than voip_max_pps, longer than max_seconds, more
// than max_packets, more than 1468 bytes a packet, more streams than max_sessions, or than
// max_sessions_per_source from one address) get no answer. One log line per stream:
// "<peer> UDP voip-download <status> <packets sent>B <ms>ms (<sent>/<packets>)".
//
// A stream goes only to a source that showed it receives what is sent to it (voip_cookie.h): a
// start that carries a valid cookie for its address, port and session, or one from an address
// that lately completed a TCP exchange with the server (NoteReachable). Any other start is
// answered with a ReceiveSessionCookie alone, smaller than the start, and nothing is kept.
//
// Each stream runs on a thread of its own that paces by the steady clock.
// Ownership: the service owns its endpoint and stream threads; Stop ends and joins them all.
// Thread safety: Start/Stop from the owning thread; counters() from any thread.
// Failure: Start answers false with words.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "testserver/common/server_settings.h"
#include "testserver/common/udp_endpoint.h"
#include "testserver/http/http_connection.h"
#include "testserver/voip/impairment_plan.h"
#include "testserver/voip/voip_cookie.h"
#include "testserver/voip/voip_upload_service.h"

namespace zorvi::testserver {

class VoipDownloadService {
 public:
  VoipDownloadService(const ServerSettings& settings, RequestLogger log);
  ~VoipDownloadService();
  VoipDownloadService(const VoipDownloadService&) = delete;
  VoipDownloadService& operator=(const VoipDownloadService&) = delete;

  bool Start(const std::string& address, uint16_t port, std::string* error);
  void Stop();
  uint16_t port() const { return endpoint_.port(); }
  VoipCounters counters() const;
  // The dotted address has just completed a TCP exchange with the server.
  void NoteReachable(const std::string& dotted);
  // Starts answered with a cookie and nothing else.
  uint64_t challenged() const { return challenged_.load(); }

 private:
  struct Stream {
    uint64_t id = 0;
    sockaddr_in peer{};
    int32_t bytes = 0;
    uint32_t seconds = 0;
    uint32_t pps = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void OnDatagram(const Datagram& d);
  void Run(Stream* s);

  const ServerSettings settings_;
  const voip::ImpairmentPlan plan_;
  RequestLogger log_;
  UdpEndpoint endpoint_;
  const voip::CookieJar cookies_;
  voip::ReachableAddresses reachable_;
  Mutex mutex_;
  std::list<std::unique_ptr<Stream>> streams_ GUARDED_BY(mutex_);
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sessions_{0}, packets_{0}, short_{0}, unknown_{0}, refused_{0},
      challenged_{0};
};

}  // namespace zorvi::testserver
