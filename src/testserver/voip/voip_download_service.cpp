#include "testserver/voip/voip_download_service.h"

#include <arpa/inet.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <queue>
#include <system_error>
#include <vector>

#include "testserver/voip/voip_datagram.h"

namespace zorvi::testserver {
namespace {

// The first slot comes half a millisecond after the acknowledgement, so that a packet never
// overtakes it, and so that the whole-ms stamps of the slots sit mid-way between two ms ticks.
constexpr int64_t kFirstSlotUs = 500;
constexpr int64_t kSliceUs = 10000;

// A packet on its way out: it leaves at at_us. Its send time is written when it leaves (less
// the impairment's delay, which stands for a network after the server), unless it was fixed
// before (the first of a swapped pair keeps the time of its own slot).
struct Departure {
  int64_t at_us;
  uint64_t order;  // ties leave in the order they were queued
  uint32_t index;
  uint32_t delay_ms;
  int64_t stamp_ms;  // -1: written when it leaves
  // The first of a swapped pair leaves a whole ms after its partner actually left, so that the
  // agent's ms clock sees the swap even when the partner itself left late.
  bool after_partner = false;
  bool operator>(const Departure& o) const {
    return at_us != o.at_us ? at_us > o.at_us : order > o.order;
  }
};

// The agent writes each packet down in whole ms of its own clock, which starts a few µs after
// the server's (when the acknowledgement arrives): a packet that left right at the end or the
// start of one of the server's ms could be written down in the neighbouring one. Packets
// therefore leave only inside [50, 950) µs of each ms after the acknowledgement.
constexpr int64_t kEdgeUs = 50;

// Sleeps until the steady clock reaches due_us; false when stop was raised first.
bool SleepUntil(int64_t due_us, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return false;
    const int64_t now = SteadyMicros();
    if (now >= due_us) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(due_us - now, kSliceUs)));
  }
}

}  // namespace

VoipDownloadService::VoipDownloadService(const ServerSettings& settings, RequestLogger log)
    : settings_(settings), plan_(settings.voip.downstream), log_(std::move(log)) {}

VoipDownloadService::~VoipDownloadService() {
  Stop();
}

bool VoipDownloadService::Start(const std::string& address, uint16_t port, std::string* error) {
  return endpoint_.Start(
      address, port, [this](const Datagram& d) { OnDatagram(d); }, error);
}

void VoipDownloadService::Stop() {
  stopping_ = true;
  endpoint_.Stop();  // no stream starts after this
  std::list<std::unique_ptr<Stream>> streams;
  {
    MutexLock lock(&mutex_);
    streams.swap(streams_);
  }
  for (auto& s : streams) s->stop = true;
  for (auto& s : streams) {
    if (s->thread.joinable()) s->thread.join();
  }
}

VoipCounters VoipDownloadService::counters() const {
  return {sessions_.load(), packets_.load(), short_.load(), unknown_.load(), 0, refused_.load()};
}

void VoipDownloadService::NoteReachable(const std::string& dotted) {
  in_addr address{};
  if (inet_pton(AF_INET, dotted.c_str(), &address) == 1) {
    reachable_.Note(address.s_addr, SteadyMicros());
  }
}

void VoipDownloadService::OnDatagram(const Datagram& d) {
  voip::Reader in(d.bytes);
  uint16_t type = 0;
  uint64_t id = 0;
  if (!in.U16(&type) || !in.U64(&id)) {
    ++short_;
    return;
  }
  if (type != voip::kReceiveSessionStart) {
    ++unknown_;
    return;
  }
  int32_t bytes = 0, seconds = 0, pps = 0;
  uint16_t dscp = 0;
  if (!in.I32(&bytes) || !in.I32(&seconds) || !in.I32(&pps) || !in.U16(&dscp)) {
    ++short_;
    return;
  }
  uint64_t cookie = 0;
  const bool answers = in.U64(&cookie);
  const VoipSettings& v = settings_.voip;
  const bool fits = pps >= 1 && static_cast<uint32_t>(pps) <= settings_.voip_max_pps &&
                    seconds >= 1 && static_cast<uint32_t>(seconds) <= v.max_seconds &&
                    static_cast<uint64_t>(pps) * static_cast<uint64_t>(seconds) <= v.max_packets &&
                    bytes <= voip::kMaxServerVoiceBytes;
  if (fits && !(answers && cookies_.Valid(d.from, id, cookie, d.arrival_us)) &&
      (v.cookie_only || !reachable_.Recent(d.from.sin_addr.s_addr, d.arrival_us))) {
    // Not yet shown to receive what goes to it: the cookie alone, no larger than the start.
    ++challenged_;
    endpoint_.SendTo(voip::CookieDatagram(id, cookies_.Issue(d.from, id, d.arrival_us)), d.from);
    return;
  }
  MutexLock lock(&mutex_);
  // Finished streams are joined here (their threads have ended or are about to).
  for (auto it = streams_.begin(); it != streams_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    Stream& s = **it;
    if (s.id == id && s.peer.sin_addr.s_addr == d.from.sin_addr.s_addr &&
        s.peer.sin_port == d.from.sin_port) {
      // The agent did not hear the acknowledgement: the stream starts again.
      s.stop = true;
      s.thread.join();
      streams_.erase(it);
      break;
    }
  }
  const auto from_source = std::count_if(streams_.begin(), streams_.end(), [&](const auto& s) {
    return s->peer.sin_addr.s_addr == d.from.sin_addr.s_addr;
  });
  if (!fits || streams_.size() >= v.max_sessions ||
      static_cast<uint32_t>(from_source) >= v.max_sessions_per_source || stopping_.load()) {
    ++refused_;
    if (log_) {
      log_(RequestLogEntry{AddressText(d.from), "UDP", "voip-download", fits ? 503 : 400, 0, 0,
                           fits ? "busy" : "limits"});
    }
    return;
  }
  auto stream = std::make_unique<Stream>();
  stream->id = id;
  stream->peer = d.from;
  stream->bytes = bytes;
  stream->seconds = static_cast<uint32_t>(seconds);
  stream->pps = static_cast<uint32_t>(pps);
  Stream* raw = stream.get();
  try {
    raw->thread = std::thread([this, raw] { Run(raw); });
  } catch (const std::system_error&) {
    ++refused_;
    return;
  }
  ++sessions_;
  streams_.push_back(std::move(stream));
}

void VoipDownloadService::Run(Stream* s) {
  const RunningTest running(settings_.events, TestKind::kVoipDownload);
  // Sleeps end within microseconds of their deadline (the default slack lets them be 50 µs late).
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const uint64_t n = static_cast<uint64_t>(s->pps) * s->seconds;
  endpoint_.SendTo(voip::Header(voip::kReceiveSessionAck, s->id), s->peer);
  // Read after the acknowledgement left, so that the agent's clock, which starts when it
  // arrives, runs as close behind the server's as the path allows.
  const int64_t ref = SteadyMicros();
  std::priority_queue<Departure, std::vector<Departure>, std::greater<>> queue;
  std::optional<Departure> held;  // the first of a swapped pair, until its partner is queued
  uint64_t next = 0, order = 0, sent = 0;
  int64_t last_left_us = 0;
  auto slot = [&](uint64_t i) {
    return ref + kFirstSlotUs + static_cast<int64_t>(i * 1000000 / s->pps);
  };
  auto leave = [&](const Departure& d) {
    if (d.after_partner && !SleepUntil(last_left_us + 1000, s->stop)) return;
    int64_t now = SteadyMicros();
    // A wake-up that comes late again is checked again (a few times at most).
    for (int attempt = 0; attempt < 4; ++attempt) {
      const int64_t within = (now - ref) % 1000;
      if (within >= kEdgeUs && within < 1000 - kEdgeUs) break;
      const int64_t edge = now - within + (within < kEdgeUs ? 0 : 1000) + kEdgeUs;
      if (!SleepUntil(edge, s->stop)) return;
      now = SteadyMicros();
    }
    const int64_t stamp =
        d.stamp_ms >= 0 ? d.stamp_ms : std::max<int64_t>(0, (now - ref) / 1000 - d.delay_ms);
    last_left_us = SteadyMicros();
    if (endpoint_.SendTo(
            voip::VoiceDatagram(s->id, static_cast<uint32_t>(stamp), d.index, s->bytes), s->peer)) {
      ++sent;
    }
  };
  while (next < n || !queue.empty() || held) {
    const int64_t due = next < n ? slot(next) : INT64_MAX;
    const int64_t first = queue.empty() ? INT64_MAX : queue.top().at_us;
    if (due == INT64_MAX && first == INT64_MAX) {
      // Only a held packet is left (its partner never came): it leaves now.
      queue.push(*held);
      held.reset();
      continue;
    }
    if (!SleepUntil(std::min(due, first), s->stop)) break;
    const int64_t now = SteadyMicros();
    while (!queue.empty() && queue.top().at_us <= now && !s->stop.load()) {
      leave(queue.top());
      queue.pop();
    }
    if (next >= n || now < slot(next)) continue;
    const auto i = static_cast<uint32_t>(next++);
    if (plan_.Dropped(i)) {
      if (held) {
        queue.push(*held);  // its partner is lost: nothing to swap with
        held.reset();
      }
      continue;
    }
    const uint32_t delay = plan_.DelayMs(i);
    Departure d{now + static_cast<int64_t>(delay) * 1000, order++, i, delay, -1};
    if (plan_.SwapsWithNext(i) && next < n) {
      d.stamp_ms = (now - ref) / 1000;
      held = d;
      continue;
    }
    if (held) {
      held->at_us = std::max(held->at_us, d.at_us + 1000);
      held->after_partner = true;
      queue.push(*held);
      held.reset();
    }
    queue.push(d);
  }
  packets_ += sent;
  s->done = true;
  if (log_) {
    const std::string peer = AddressText(s->peer);
    log_(RequestLogEntry{peer.substr(0, peer.find(':')), "UDP", "voip-download",
                         s->stop.load() ? 499 : 200, sent, (SteadyMicros() - ref) / 1000,
                         std::to_string(sent) + "/" + std::to_string(n)});
  }
}

}  // namespace zorvi::testserver
