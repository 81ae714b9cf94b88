/*
 * Tracks upload test sessions on one UDP endpoint: a start opens a session keyed by id and sender
 * text, voice data records each packet's arrival time once, and report requests return computed
 * times page by page. Times are recomputed through the upstream impairment plan only after new
 * arrivals, and the first empty page ends the session, logging it and storing its arrival spread
 * under spread_mutex_. A session is removed when idle, when its address holds its share, or when
 * the table is full.
 */
#include "testserver/voip/voip_upload_service.h"

#include <algorithm>

#include "testserver/voip/voip_datagram.h"

namespace zorvi::testserver {
namespace {

// A session that has heard nothing for this long is dropped when the next one starts.
constexpr int64_t kIdleUs = 60 * 1000000ll;

// Sessions are keyed by this text together with the id; Finish logs only what precedes its first
// ':'.
std::string PeerText(const sockaddr_in& a) {
  return AddressText(a);
}

}  // namespace

VoipUploadService::VoipUploadService(const ServerSettings& settings, RequestLogger log)
    : settings_(settings), plan_(settings.voip.upstream), log_(std::move(log)) {}

VoipUploadService::~VoipUploadService() {
  Stop();
}

bool VoipUploadService::Start(const std::string& address, uint16_t port, std::string* error) {
  return endpoint_.Start(
      address, port, [this](const Datagram& d) { OnDatagram(d); }, error);
}

void VoipUploadService::Stop() {
  endpoint_.Stop();
}

VoipCounters VoipUploadService::counters() const {
  return {sessions_started_.load(), packets_.load(),    short_.load(),
          unknown_.load(),          no_session_.load(), refused_.load()};
}

voip::ArrivalSpread VoipUploadService::last_spread() const {
  MutexLock lock(&spread_mutex_);
  return last_spread_;
}

// Logs one line per session: received over announced packets, ms since the start, and on status
// 200 the arrival spread measured at announced ÷ seconds packets per second, e.g. 300 over 10 s
// gives 30.
void VoipUploadService::Finish(const Key& key, const Session& s, int status, int64_t now_us) {
  std::string counts = std::to_string(s.received) + "/" + std::to_string(s.arrivals.size());
  if (status == 200) {
    const voip::ArrivalSpread spread = voip::MeasureArrivalSpread(
        s.arrivals, static_cast<uint32_t>(s.arrivals.size() / s.seconds));
    {
      MutexLock lock(&spread_mutex_);
      last_spread_ = spread;
    }
    counts += ", spread mean " + std::to_string(static_cast<int64_t>(spread.mean_us)) + "us p99 " +
              std::to_string(spread.p99_us) + "us max " + std::to_string(spread.max_us) + "us";
  }
  if (!log_) return;
  log_(RequestLogEntry{key.second.substr(0, key.second.find(':')), "UDP", "voip-upload", status,
                       s.received, (now_us - s.ref_us) / 1000, counts});
}

void VoipUploadService::OnDatagram(const Datagram& d) {
  voip::Reader in(d.bytes);
  uint16_t type = 0;
  uint64_t id = 0;
  // Fewer bytes than a 16-bit type and a 64-bit id.
  if (!in.U16(&type) || !in.U64(&id)) {
    ++short_;
    return;
  }
  const Key key{id, PeerText(d.from)};
  if (type == voip::kSendSessionStart) {
    uint64_t packets = 0;
    int32_t seconds = 0, bytes = 0;
    if (!in.U64(&packets) || !in.I32(&seconds) || !in.I32(&bytes)) {
      ++short_;
      return;
    }
    const VoipSettings& v = settings_.voip;
    // An out-of-limit start gets a 400 log line and no answer, and the session table is left
    // untouched.
    if (packets == 0 || packets > v.max_packets || seconds < 1 ||
        static_cast<uint32_t>(seconds) > v.max_seconds) {
      ++refused_;
      if (log_) log_(RequestLogEntry{PeerText(d.from), "UDP", "voip-upload", 400, 0, 0, "limits"});
      return;
    }
    // Idle sessions go, and the oldest makes room when the table is full.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // A session silent for more than 60 s is removed; one whose report pages were not completed
      // is logged 408 first.
      if (d.arrival_us - it->second.last_us > kIdleUs) {
        if (!it->second.finished) Finish(it->first, it->second, 408, d.arrival_us);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    // A repeated start with the same id from the same sender replaces its session, and is removed
    // before counting so it takes neither its own share nor a table slot.
    sessions_.erase(key);
    // One address holds no more than its share: its own oldest session makes room first, so
    // that one sender (or one forged address) cannot push out the others'.
    const auto from_source = std::count_if(sessions_.begin(), sessions_.end(), [&](auto& e) {
      return e.second.peer.sin_addr.s_addr == d.from.sin_addr.s_addr;
    });
    const bool source_full = static_cast<uint32_t>(from_source) >= v.max_sessions_per_source;
    // The session with the oldest last activity makes room: only among this address's sessions
    // when its share is full, otherwise among all; an unfinished one is logged 503.
    if (source_full || sessions_.size() >= v.max_sessions) {
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (source_full && it->second.peer.sin_addr.s_addr != d.from.sin_addr.s_addr) continue;
        if (oldest == sessions_.end() || it->second.last_us < oldest->second.last_us) oldest = it;
      }
      if (!oldest->second.finished) Finish(oldest->first, oldest->second, 503, d.arrival_us);
      sessions_.erase(oldest);
    }
    Session& s = sessions_[key];
    s.running = RunningTest(settings_.events, TestKind::kVoipUpload);
    s.peer = d.from;
    s.ref_us = s.last_us = d.arrival_us;
    s.seconds = static_cast<uint32_t>(seconds);
    // One slot per announced packet, -1 until that packet arrives.
    s.arrivals.assign(static_cast<size_t>(packets), -1);
    ++sessions_started_;
    // The acknowledgement is the header alone: type and id.
    endpoint_.SendTo(voip::Header(voip::kSendSessionAck, id), d.from);
    return;
  }
  auto it = sessions_.find(key);
  // Any other type counts as unknown before its session is looked for.
  if (type != voip::kVoiceData && type != voip::kReportRequest) {
    ++unknown_;
    return;
  }
  if (it == sessions_.end()) {
    ++no_session_;
    return;
  }
  Session& s = it->second;
  // Every datagram of a session, data or report request, refreshes its last activity, keeping it
  // from idle removal and making it the last to be pushed out.
  s.last_us = d.arrival_us;
  if (settings_.events != nullptr) settings_.events->SessionActive(TestKind::kVoipUpload);
  if (type == voip::kVoiceData) {
    uint64_t number = 0;
    if (!in.U64(&number)) {
      ++short_;
      return;
    }
    ++packets_;
    // Numbers beyond the announced count and repeats still count in packets_ but leave the first
    // arrival time as it was; a new arrival marks the cached times stale.
    if (number < s.arrivals.size() && s.arrivals[number] < 0) {
      s.arrivals[number] = d.arrival_us;
      ++s.received;
      s.times_current = false;
    }
    return;
  }
  uint32_t page = 0;
  if (!in.U32(&page)) {
    ++short_;
    return;
  }
  if (!s.times_current) {
    // The expected rate is announced packets ÷ seconds; the result is cached until the next new
    // arrival.
    s.times = voip::UpstreamTimes(s.arrivals, s.ref_us,
                                  static_cast<uint32_t>(s.arrivals.size() / s.seconds), plan_);
    s.times_current = true;
  }
  // Page p covers times from p × kTimesPerPage up to the next page's start; a page past the end
  // gets an empty list, which the report datagram still carries.
  const size_t first = static_cast<size_t>(page) * voip::kTimesPerPage;
  std::vector<int32_t> times;
  if (first < s.times.size()) {
    const size_t last = std::min(s.times.size(), first + voip::kTimesPerPage);
    times.assign(s.times.begin() + static_cast<std::ptrdiff_t>(first),
                 s.times.begin() + static_cast<std::ptrdiff_t>(last));
  }
  endpoint_.SendTo(voip::ReportPageDatagram(id, page, times), d.from);
  if (times.empty() && !s.finished) {
    // The agent asks for the pages in order: an empty one ends its session. The session stays
    // until it falls idle, so that a request repeated after a lost answer is answered again.
    s.finished = true;
    s.running.End();
    Finish(key, s, 200, d.arrival_us);
  }
}

}  // namespace zorvi::testserver
