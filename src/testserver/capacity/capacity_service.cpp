/*
 * Answers the capacity protocol on one UDP endpoint: Handle sorts each datagram by type, the info
 * handler issues tickets, and each begin is checked by CheckBegin against its ticket, the limits
 * and the streams already open. A downstream begin starts a DownstreamSender, an upstream begin
 * creates an UpstreamStream keyed by address, port and session, and later data and result requests
 * find that record by the same key. All tables and the random generator are shared under mutex_;
 * ReapLocked runs at the start of the info and begin handlers to drop expired tickets, idle
 * upstream records and finished senders. Replies and log lines are sent after the lock is
 * released.
 */
#include "testserver/capacity/capacity_service.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace zorvi::testserver {
namespace {

// An upstream stream counts against the limit of streams served at once until its results were
// asked for, or until it has been silent this long.
constexpr int64_t kUpstreamIdleUs = 10 * 1000000ll;

// Formats with one decimal for the log note, so 12.345 becomes "12.3"; the 32-byte buffer bounds
// the text.
std::string Fixed(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", v);
  return text;
}

}  // namespace

CapacityService::CapacityService(const ServerSettings& settings, RequestLogger log)
    : settings_(settings), log_(std::move(log)) {
  // random_ is declared GUARDED_BY(mutex_), so even seeding in the constructor takes the lock to
  // satisfy the thread annotations.
  MutexLock lock(&mutex_);
  random_.seed(std::random_device{}());
}

CapacityService::~CapacityService() {
  Stop();
}

bool CapacityService::Start(std::string* error) {
  // With no listen port in the settings, port 0 is passed to the endpoint; port() reports the one
  // in use after Start.
  const uint16_t port = settings_.capacity.listen.value_or(0);
  return endpoint_.Start(
      settings_.address, port, [this](const Datagram& d) { Handle(d); }, error);
}

// The endpoint stops first so that no handler can add a sender while the table is being emptied;
// stopping_ then keeps any handler still holding a datagram from starting a stream.
void CapacityService::Stop() {
  endpoint_.Stop();
  std::map<StreamKey, std::unique_ptr<DownstreamSender>> senders;
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    senders.swap(downstream_);
  }
  // Joined without the lock: a sender's last act is a log line, never a table access.
  for (auto& [key, sender] : senders) sender->Stop();
}

// Address and port stay in the byte order of sockaddr_in, so the same session from another port of
// one host is a different stream.
CapacityService::StreamKey CapacityService::KeyOf(const sockaddr_in& from, uint64_t session) {
  return {from.sin_addr.s_addr, from.sin_port, session};
}

void CapacityService::Handle(const Datagram& d) {
  switch (DatagramType(d.bytes)) {
    case kCapInfoRequest:
      OnInfoRequest(d);
      return;
    case kCapBeginDownstream:
      OnBeginDownstream(d);
      return;
    case kCapBeginUpstream:
      OnBeginUpstream(d);
      return;
    case kCapUpstreamData:
      OnUpstreamData(d);
      return;
    case kCapRequestUpstreamResult:
      OnResultRequest(d);
      return;
    default:
      // Types the server itself sends, such as InfoReply, land here too and are only counted.
      ignored_.fetch_add(1);
      return;
  }
}

void CapacityService::OnInfoRequest(const Datagram& d) {
  const std::optional<InfoRequest> r = ReadInfoRequest(d.bytes);
  if (!r) {
    ignored_.fetch_add(1);
    return;
  }
  Ticket ticket{};
  {
    MutexLock lock(&mutex_);
    // Reaping first keeps expired tickets from counting against the per-address and table limits
    // below.
    ReapLocked(d.arrival_us);
    const uint32_t address = d.from.sin_addr.s_addr;
    const auto held = tickets_per_address_.find(address);
    // A refused request gets no reply at all, only the counter; an address without an entry holds
    // no tickets.
    if (held != tickets_per_address_.end() &&
        held->second >= settings_.capacity.max_tickets_per_source) {
      tickets_refused_.fetch_add(1);
      return;
    }
    // The loop also stops on an empty queue: a dropped queue entry may be stale and leave tickets_
    // unchanged, so the size alone could keep it spinning.
    while (!ticket_order_.empty() && tickets_.size() >= settings_.capacity.max_tickets) {
      DropOldestTicketLocked();
    }
    // Three 64-bit draws fill the 20 bytes, lowest byte of each draw first: i = 0 and 8 take all
    // eight bytes, i = 16 takes only four because i + j must stay below 20.
    for (size_t i = 0; i < ticket.size(); i += 8) {
      const uint64_t bits = random_();
      for (size_t j = 0; j < 8 && i + j < ticket.size(); ++j) {
        ticket[i + j] = static_cast<uint8_t>(bits >> (8 * j));
      }
    }
    const int64_t expires = d.arrival_us + kTicketLifeUs;
    // If the random ticket already exists, emplace keeps the earlier entry and neither the queue
    // nor the per-address count changes, though the reply still carries the ticket.
    if (tickets_.emplace(ticket, TicketEntry{address, expires}).second) {
      ticket_order_.emplace_back(expires, ticket);
      ++tickets_per_address_[address];
    }
  }
  const ServerLimits limits{settings_.capacity_max_transfer, settings_.capacity_max_bandwidth,
                            settings_.capacity_max_pps};
  endpoint_.SendTo(WriteInfoReply(r->session, ticket, limits), d.from);
}

int32_t CapacityService::CheckBegin(const BeginStream& b, const sockaddr_in& from, int64_t now_us) {
  // A ticket is good only for the address it was issued to and up to its expiry time; one expiring
  // exactly now still passes.
  const auto ticket = tickets_.find(b.ticket);
  if (ticket == tickets_.end() || ticket->second.address != from.sin_addr.s_addr ||
      ticket->second.expires_us < now_us) {
    return kCapErrUnknownTicket;
  }
  // Packet size is checked before the rates, so an out-of-range size is reported as such whatever
  // rate it asks for.
  if (b.packet_size < kCapMinPacketSize || b.packet_size > kCapMaxPacketSize) {
    return kCapErrPacketSize;
  }
  // Widening to 64 bits keeps rate times size from overflowing: at most 2^32 × 1990 fits easily.
  const uint64_t rate = b.packets_per_second;
  if (rate == 0 || rate > settings_.capacity_max_pps) return kCapErrPacketRate;
  if (rate * b.packet_size > settings_.capacity_max_bandwidth) return kCapErrBandwidth;
  if (static_cast<uint64_t>(b.total_packets) * b.packet_size > settings_.capacity_max_transfer) {
    return kCapErrTransfer;
  }
  // Length is total × 1000 / rate in milliseconds: 31 packets at 1 per second give 31000 ms. A
  // stream of zero packets is refused here too.
  if (b.total_packets == 0 ||
      static_cast<uint64_t>(b.total_packets) * 1000 / rate > settings_.capacity.max_stream_ms) {
    return kCapErrStreamLength;
  }
  // Open streams are downstream senders not yet done and upstream records whose results were not
  // asked for and that were active within the last 10 seconds; the first key element is the
  // client's address, for the per-source count.
  size_t open = 0, from_source = 0;
  for (const auto& [key, sender] : downstream_) {
    if (sender->done()) continue;
    ++open;
    if (std::get<0>(key) == from.sin_addr.s_addr) ++from_source;
  }
  for (const auto& [key, entry] : upstream_) {
    if (entry.logged || now_us - entry.last_activity_us >= kUpstreamIdleUs) continue;
    ++open;
    if (std::get<0>(key) == from.sin_addr.s_addr) ++from_source;
  }
  if (open >= settings_.capacity.max_streams ||
      from_source >= settings_.capacity.max_streams_per_source) {
    return kCapErrBusy;
  }
  return 0;
}

void CapacityService::Refuse(const Datagram& d, uint64_t session, const char* what, int32_t code) {
  static const char* const kReasons[] = {"",
                                         "unknown ticket",
                                         "over the bandwidth limit",
                                         "over the packet-rate limit",
                                         "over the bytes-per-stream limit",
                                         "stream too long",
                                         "packet size out of range",
                                         "too many streams",
                                         "no such stream"};
  // Codes 1 to 8 index the reasons; any other code is logged as "refused". The ServerError reply
  // carries the code itself.
  const char* reason = code >= 1 && code <= kCapErrUnknownStream ? kReasons[code] : "refused";
  Log(AddressText(d.from), what, 400, 0, 0, reason);
  endpoint_.SendTo(WriteServerError(session, code), d.from);
}

void CapacityService::OnBeginDownstream(const Datagram& d) {
  const std::optional<BeginStream> b = ReadBeginDownstream(d.bytes);
  if (!b) {
    ignored_.fetch_add(1);
    return;
  }
  int32_t code = 0;
  {
    MutexLock lock(&mutex_);
    // After Stop swapped the table out, a begin must not start a sender that nobody would stop.
    if (stopping_) return;
    ReapLocked(d.arrival_us);
    const StreamKey key = KeyOf(d.from, b->session);
    const auto running = downstream_.find(key);
    // A begin sent again while its stream runs (the first packets were lost) changes nothing.
    if (running != downstream_.end() && !running->second->done()) return;
    // A finished sender under the same key is joined and removed so the new begin is checked and
    // started afresh.
    if (running != downstream_.end()) {
      running->second->Stop();
      downstream_.erase(running);
    }
    code = CheckBegin(*b, d.from, d.arrival_us);
    if (code == 0) {
      auto sender = std::make_unique<DownstreamSender>();
      const std::string peer = AddressText(d.from);
      const BeginStream begin = *b;
      // The mark lives in a shared pointer captured by the callback, which ends it once the sender
      // reports its outcome.
      auto mark = std::make_shared<RunningTest>(settings_.events, TestKind::kCapacityDownstream);
      sender->Start(
          &endpoint_, d.from, b->session, *b,
          [this, peer, begin, mark](const DownstreamOutcome& o) {
            mark->End();
            // E.g. "50 of 50 packets at 500 pps", with the kernel's refusals and a stop appended
            // only when they happened.
            Log(peer, "downstream", 200, o.bytes, o.duration_ms,
                std::to_string(o.sent) + " of " + std::to_string(begin.total_packets) +
                    " packets at " + std::to_string(begin.packets_per_second) + " pps" +
                    (o.failed != 0 ? ", " + std::to_string(o.failed) + " not taken by the kernel"
                                   : "") +
                    (o.stopped ? ", stopped" : ""));
          });
      downstream_[key] = std::move(sender);
    }
  }
  // Refuse runs after the lock is released, so its logging and sending never hold the tables.
  if (code != 0) Refuse(d, b->session, "downstream", code);
}

void CapacityService::OnBeginUpstream(const Datagram& d) {
  const std::optional<BeginStream> b = ReadBeginUpstream(d.bytes);
  if (!b) {
    ignored_.fetch_add(1);
    return;
  }
  int32_t code = 0;
  uint64_t token = 0;
  {
    MutexLock lock(&mutex_);
    if (stopping_) return;
    ReapLocked(d.arrival_us);
    const StreamKey key = KeyOf(d.from, b->session);
    auto existing = upstream_.find(key);
    // A repeated begin skips CheckBegin, so a stream already accepted is never refused as busy by
    // its own count; it only refreshes the activity time.
    if (existing != upstream_.end()) {
      // The acknowledgement was lost: the same stream, the same token.
      token = existing->second.stream->token();
      existing->second.last_activity_us = d.arrival_us;
    } else {
      code = CheckBegin(*b, d.from, d.arrival_us);
      if (code == 0) {
        // The token is a full 64-bit draw; data and result requests must carry it to reach this
        // stream.
        token = random_();
        UpstreamEntry entry;
        entry.stream = std::make_unique<UpstreamStream>(*b, token, d.arrival_us);
        entry.last_activity_us = d.arrival_us;
        entry.running = RunningTest(settings_.events, TestKind::kCapacityUpstream);
        upstream_[key] = std::move(entry);
      }
    }
  }
  if (code != 0) {
    Refuse(d, b->session, "upstream", code);
    return;
  }
  endpoint_.SendTo(WriteUpstreamAck(b->session, token), d.from);
}

void CapacityService::OnUpstreamData(const Datagram& d) {
  const std::optional<UpstreamData> data = ReadUpstreamData(d.bytes);
  if (!data) {
    ignored_.fetch_add(1);
    return;
  }
  MutexLock lock(&mutex_);
  const auto it = upstream_.find(KeyOf(d.from, data->session));
  // A datagram cut before its token is still counted for the stream its address, port and session
  // name; only a whole token that differs makes it ignored.
  if (it == upstream_.end() || (data->token && *data->token != it->second.stream->token())) {
    ignored_.fetch_add(1);
    return;
  }
  // The whole datagram length is counted, and a sequence number cut off arrives as an empty
  // optional.
  it->second.stream->Arrive(d.arrival_us, d.bytes.size(), data->sequence);
  it->second.last_activity_us = d.arrival_us;
  if (settings_.events != nullptr) settings_.events->SessionActive(TestKind::kCapacityUpstream);
}

void CapacityService::OnResultRequest(const Datagram& d) {
  const std::optional<ResultRequest> r = ReadResultRequest(d.bytes);
  if (!r) {
    ignored_.fetch_add(1);
    return;
  }
  std::string page;
  std::string note;  // the stream's log line, written once, without the lock
  uint64_t bytes = 0;
  uint32_t elapsed = 0;
  {
    MutexLock lock(&mutex_);
    const auto it = upstream_.find(KeyOf(d.from, r->session));
    // A wrong token is treated like a missing stream: page stays empty and the request is refused
    // below.
    if (it != upstream_.end() && it->second.stream->token() == r->token) {
      page = it->second.stream->Page(r->session, r->page);
      it->second.last_activity_us = d.arrival_us;
      // Only the first result request logs the stream and ends its running mark; logged also lets
      // CheckBegin stop counting it as open, while later requests may still fetch pages.
      if (!it->second.logged) {
        it->second.logged = true;
        it->second.running.End();
        note = UpstreamNote(*it->second.stream);
        bytes = it->second.stream->bytes();
        elapsed = it->second.stream->ElapsedMs();
      }
    }
  }
  if (!note.empty()) Log(AddressText(d.from), "upstream", 200, bytes, elapsed, note);
  // An empty page, whether from no stream or from Page itself, gets the unknown-stream error.
  if (page.empty()) {
    Refuse(d, r->session, "upstream-result", kCapErrUnknownStream);
    return;
  }
  endpoint_.SendTo(page, d.from);
}

void CapacityService::ReapLocked(int64_t now_us) {
  while (!ticket_order_.empty() && ticket_order_.front().first < now_us) DropOldestTicketLocked();
  for (auto it = upstream_.begin(); it != upstream_.end();) {
    // Upstream records stay 60 seconds after their last datagram so that results can still be
    // fetched.
    it = now_us - it->second.last_activity_us > kUpstreamKeepUs ? upstream_.erase(it)
                                                                : std::next(it);
  }
  for (auto it = downstream_.begin(); it != downstream_.end();) {
    if (it->second->done()) {
      it->second->Stop();  // joins a thread that has already finished
      it = downstream_.erase(it);
    } else {
      ++it;
    }
  }
}

void CapacityService::DropOldestTicketLocked() {
  // The front is copied before pop_front so expires and ticket stay valid below.
  const auto [expires, ticket] = ticket_order_.front();
  ticket_order_.pop_front();
  const auto it = tickets_.find(ticket);
  // A queue entry whose ticket is gone, or whose table entry has another expiry, is stale and is
  // only discarded.
  if (it == tickets_.end() || it->second.expires_us != expires) return;
  const auto count = tickets_per_address_.find(it->second.address);
  // An address whose count reaches zero is erased, so the map holds only addresses with tickets.
  if (count != tickets_per_address_.end() && --count->second == 0) {
    tickets_per_address_.erase(count);
  }
  tickets_.erase(it);
}

size_t CapacityService::tickets_held() {
  MutexLock lock(&mutex_);
  return tickets_.size();
}

std::string CapacityService::UpstreamNote(const UpstreamStream& s) {
  const GapFigures g = s.Gaps();
  const BeginStream& b = s.begin();
  // The line reads like "<received> of <total> packets at <rate> pps", then ", final" for a final
  // stream, then the gap mean, standard deviation and 99th percentile in microseconds.
  return std::to_string(s.packets_received()) + " of " + std::to_string(b.total_packets) +
         " packets at " + std::to_string(b.packets_per_second) + " pps" +
         (b.final_stream ? ", final" : "") + ", gaps mean " + Fixed(g.mean_us) + "us sd " +
         Fixed(g.sd_us) + "us p99 " + Fixed(g.p99_us) + "us";
}

void CapacityService::Log(const std::string& peer, const char* what, int status, uint64_t bytes,
                          int64_t ms, const std::string& note) {
  // With no logger given, log lines are dropped; the transport field is always "UDP".
  if (log_) log_(RequestLogEntry{peer, "UDP", what, status, bytes, ms, note});
}

}  // namespace zorvi::testserver
