// The capacity test's UDP service: one port for the whole protocol (docs/capacity_protocol.md).
//
//   InfoRequest            → InfoReply with a fresh ticket (20 random bytes, valid 10 minutes
//                            for the address it was given to) and the limits of the settings;
//                            no answer while the address holds max_tickets_per_source tickets
//   BeginDownstream        → DownstreamData packets paced by due times (downstream_sender.h)
//   BeginUpstream          → BeginUpstreamAck with the stream's token (the same token again for
//                            a repeated begin of the same session)
//   UpstreamData           → counted per packet with its arrival time (upstream_stream.h)
//   RequestUpstreamResult  → the UpstreamResultPage asked for
//
// A begin is refused with a ServerError (codes in CapacityError) when its ticket is unknown,
// when it asks for more than the limits (bandwidth, packet rate, bytes per stream, stream
// length), for a packet size the protocol cannot carry, or when the service already serves
// its most streams or its most to that address. The ticket table holds at most max_tickets (the
// oldest goes first) and tickets leave it in the order they expire, a few at a time, so that no
// request walks the table. Datagrams that cannot be read, of a type the agent never sends, or for a
// stream that does not exist are counted and ignored; nothing a client sends is read beyond
// its length or can grow the service's memory beyond its limits.
//
// Log: one line per stream, "<peer> UDP downstream|upstream <status> <bytes>B <ms>ms (<note>)",
// the upstream note with the packets received and the gaps between arrivals (mean, standard
// deviation and 99th percentile in microseconds); status 400 for a refused begin, with the
// reason as the note.
//
// Ownership: the service owns its port, its senders and its stream records. Thread safety:
// Start and Stop from the owning thread; port() and counters from any thread after Start. The
// datagram handler runs on the endpoint's thread; one mutex guards the stream tables.
// Failure: Start answers false with words.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include "base/thread_annotations.h"
#include "testserver/capacity/capacity_messages.h"
#include "testserver/capacity/downstream_sender.h"
#include "testserver/capacity/upstream_stream.h"
#include "testserver/common/server_settings.h"
#include "testserver/common/udp_endpoint.h"
#include "testserver/http/http_connection.h"

namespace zorvi::testserver {

// ServerError codes.
enum CapacityError : int32_t {
  kCapErrUnknownTicket = 1,
  kCapErrBandwidth = 2,
  kCapErrPacketRate = 3,
  kCapErrTransfer = 4,
  kCapErrStreamLength = 5,
  kCapErrPacketSize = 6,
  kCapErrBusy = 7,
  kCapErrUnknownStream = 8,
};

// The packet sizes a stream may use: the DownstreamData head, and the largest datagram an agent
// reads.
inline constexpr uint32_t kCapMinPacketSize = 14;
inline constexpr uint32_t kCapMaxPacketSize = 1990;
inline constexpr int64_t kTicketLifeUs = 600 * 1000000ll;
inline constexpr int64_t kUpstreamKeepUs = 60 * 1000000ll;

class CapacityService {
 public:
  CapacityService(const ServerSettings& settings, RequestLogger log);
  ~CapacityService();
  CapacityService(const CapacityService&) = delete;
  CapacityService& operator=(const CapacityService&) = delete;

  bool Start(std::string* error);
  void Stop();
  uint16_t port() const { return endpoint_.port(); }
  // Datagrams ignored so far (unreadable, unexpected, or for no stream).
  uint64_t ignored() const { return ignored_.load(); }
  // InfoRequests left unanswered: their address held its most tickets.
  uint64_t tickets_refused() const { return tickets_refused_.load(); }
  size_t tickets_held();

 private:
  // A client's stream: its address, port and session id.
  using StreamKey = std::tuple<uint32_t, uint16_t, uint64_t>;

  void Handle(const Datagram& d);
  void OnInfoRequest(const Datagram& d);
  void OnBeginDownstream(const Datagram& d);
  void OnBeginUpstream(const Datagram& d);
  void OnUpstreamData(const Datagram& d);
  void OnResultRequest(const Datagram& d);
  // 0 when the begin may be served, else the ServerError code.
  int32_t CheckBegin(const BeginStream& b, const sockaddr_in& from, int64_t now_us)
      REQUIRES(mutex_);
  void Refuse(const Datagram& d, uint64_t session, const char* what, int32_t code);
  void ReapLocked(int64_t now_us) REQUIRES(mutex_);
  // Drops the oldest ticket (the first to expire).
  void DropOldestTicketLocked() REQUIRES(mutex_);
  static std::string UpstreamNote(const UpstreamStream& s);
  void Log(const std::string& peer, const char* what, int status, uint64_t bytes, int64_t ms,
           const std::string& note);
  static StreamKey KeyOf(const sockaddr_in& from, uint64_t session);

  const ServerSettings settings_;
  RequestLogger log_;
  UdpEndpoint endpoint_;
  std::atomic<uint64_t> ignored_{0};
  std::atomic<uint64_t> tickets_refused_{0};

  struct TicketEntry {
    uint32_t address = 0;
    int64_t expires_us = 0;
  };
  struct UpstreamEntry {
    RunningTest running;  // until its result was asked for, or it was reaped
    std::unique_ptr<UpstreamStream> stream;
    int64_t last_activity_us = 0;
    bool logged = false;
  };

  Mutex mutex_;  // guards the tables below and the random generator
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::mt19937_64 random_ GUARDED_BY(mutex_);
  std::map<Ticket, TicketEntry> tickets_ GUARDED_BY(mutex_);
  // The tickets in the order they were issued, which is the order they expire in (each lives
  // kTicketLifeUs); one that was dropped early is skipped when its turn comes.
  std::deque<std::pair<int64_t, Ticket>> ticket_order_ GUARDED_BY(mutex_);
  std::map<uint32_t, uint32_t> tickets_per_address_ GUARDED_BY(mutex_);
  std::map<StreamKey, std::unique_ptr<DownstreamSender>> downstream_ GUARDED_BY(mutex_);
  std::map<StreamKey, UpstreamEntry> upstream_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::testserver
