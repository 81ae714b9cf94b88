// The VoIP upload port: takes the agent's upstream voice packets and reports when each arrived.
//
//   SendSessionStart  → a session for (session id, sender), with room for its packets; answered
//                       with SendSessionAck (a repeated start begins the session afresh)
//   VoiceData         → the packet's arrival time, by its number (the first arrival counts)
//   ReportRequest(k)  → ReportPage k: the arrival times of packets k·256 … k·256 + 255 in ms
//                       from the session's start (-1 for a packet that never came), then -2;
//                       a page past the last packet carries no time at all
//
// The times are on a millisecond grid that starts where the agent's sending does (see
// UpstreamTimes), and the upstream impairment of the settings is applied to them. Datagrams that
// are too short, of an unknown type or of no known session are counted and dropped. One log
// line per session when its last page went out (or when it is evicted unfinished):
// "<peer> UDP voip-upload <status> <packets received>B <ms>ms (<received>/<expected>)", and
// for a finished session how far the arrivals lay behind the sender's grid ("spread mean 12us
// p99 40us max 90us").
//
// Ownership: the service owns its endpoint and sessions. Thread safety: Start/Stop from the
// owning thread; the datagrams are handled on the endpoint's thread alone; counters() from
// any thread. Failure: Start answers false with words.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "testserver/common/server_settings.h"
#include "testserver/common/udp_endpoint.h"
#include "testserver/http/http_connection.h"
#include "testserver/voip/impairment_plan.h"

namespace zorvi::testserver {

struct VoipCounters {
  uint64_t sessions = 0;
  uint64_t packets = 0;
  uint64_t ignored_short = 0;
  uint64_t ignored_unknown = 0;  // unknown type, or a type this port does not take
  uint64_t ignored_session = 0;  // of no session known here
  uint64_t refused = 0;          // session requests outside the limits
};

class VoipUploadService {
 public:
  VoipUploadService(const ServerSettings& settings, RequestLogger log);
  ~VoipUploadService();
  VoipUploadService(const VoipUploadService&) = delete;
  VoipUploadService& operator=(const VoipUploadService&) = delete;

  bool Start(const std::string& address, uint16_t port, std::string* error);
  void Stop();
  uint16_t port() const { return endpoint_.port(); }
  VoipCounters counters() const;
  // The arrival spread of the last session whose report was fetched whole.
  voip::ArrivalSpread last_spread() const;

 private:
  struct Session {
    RunningTest running;  // until its last page went out, or it went
    sockaddr_in peer{};
    int64_t ref_us = 0;
    int64_t last_us = 0;
    uint32_t seconds = 0;
    std::vector<int64_t> arrivals;  // µs, -1 until the packet comes
    uint64_t received = 0;
    std::vector<int32_t> times;  // the report, made at the first request after a packet
    bool times_current = false;
    bool finished = false;  // its last page went out
  };
  using Key = std::pair<uint64_t, std::string>;  // session id, sender

  void OnDatagram(const Datagram& d);
  void Finish(const Key& key, const Session& s, int status, int64_t now_us);

  const ServerSettings settings_;
  const voip::ImpairmentPlan plan_;
  RequestLogger log_;
  UdpEndpoint endpoint_;
  std::map<Key, Session> sessions_;  // the endpoint's thread only
  mutable Mutex spread_mutex_;
  voip::ArrivalSpread last_spread_ GUARDED_BY(spread_mutex_);
  std::atomic<uint64_t> sessions_started_{0}, packets_{0}, short_{0}, unknown_{0}, no_session_{0},
      refused_{0};
};

}  // namespace zorvi::testserver
