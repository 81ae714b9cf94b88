/*
 * Runs one download as a loop of Download::Step calls on the caller's thread. Each step checks the
 * stop text, deadline and close-early limit, sizes a write from the byte limits and the pacer,
 * polls the socket together with the stop descriptor, feeds client input to the StopDetector and
 * sends filler. After a step it samples TCP_INFO into SendStatistics about once per millisecond
 * and, every 100 ms or more, resizes TCP_NOTSENT_LOWAT from the rate just seen. Finish then
 * answers a client stop with the marker and statistics when asked, and drains the client's input
 * unless the transfer ended by close, close-early, server stop or error.
 */
#include "testserver/speed/download_sender.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "testserver/common/socket_util.h"
#include "testserver/speed/filler.h"
#include "testserver/speed/pacer.h"
#include "testserver/speed/stop_detector.h"
#include "testserver/speed/tcp_snapshot.h"
#include "testserver/speed/transfer_statistics.h"

namespace zorvi::testserver {
namespace {

using Clock = std::chrono::steady_clock;

// Paced writes carry about a millisecond's worth, but never so little that system calls
// dominate.
constexpr size_t kMinPacedWrite = 1024;
// Checked after every step against last_sample_, so samples come at most once per millisecond and
// less often when steps are slow.
constexpr int64_t kSampleEveryMs = 1;
// These three go to DrainBeforeClose in Finish, in this order.
constexpr size_t kDrainBytes = size_t{1024} * 1024;
constexpr int kDrainMs = 2000;
constexpr int kDrainSilenceMs = 1000;
// How often the unsent limit follows the transfer's rate.
constexpr int64_t kUnsentWindowMs = 100;

int64_t MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Bytes still allowed under a limit where 0 means none; e.g. limit 1000 with 1200 used gives 0
// rather than wrapping around.
uint64_t Room(uint64_t limit, uint64_t used) {
  if (limit == 0) return UINT64_MAX;
  return limit > used ? limit - used : 0;
}

class Download {
 public:
  // start_ is declared before deadline_ and pacer_, which lets their initializers read it, so the
  // time limit and the pacing budget count from the same instant.
  Download(int fd, int stop_fd, const DownloadPlan& plan)
      : fd_(fd),
        stop_fd_(stop_fd),
        plan_(plan),
        start_(Clock::now()),
        deadline_(start_ + std::chrono::milliseconds(plan.time_limit_ms)),
        pacer_(plan.rate_limit_bps, start_),
        statistics_(SeriesIntervalsFor(plan.time_limit_ms)) {}

  DownloadOutcome Run(std::string_view received);

 private:
  // False when the transfer is over (outcome_.end says why).
  bool Step();
  bool ReadClient();
  void Sample(Clock::time_point now);
  void Finish();

  int fd_;
  int stop_fd_;
  // Held by reference: the plan passed to RunDownload outlives this object, which exists only
  // inside that call.
  const DownloadPlan& plan_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  Pacer pacer_;
  SendStatistics statistics_;
  StopDetector stop_;
  Clock::time_point last_sample_;
  DownloadOutcome outcome_;
  Clock::time_point window_start_;
  uint64_t window_bytes_ = 0;  // outcome_.bytes at window_start_
  // Mirrors the TCP_NOTSENT_LOWAT value RunDownload set, so setsockopt is repeated only when the
  // computed limit changes.
  int unsent_limit_ = kMinUnsent;
};

DownloadOutcome Download::Run(std::string_view received) {
  window_start_ = start_;
  // Stop text that came in with the request head counts, so a "**STOP**" already buffered ends the
  // transfer at the first Step.
  stop_.Feed(received);
  // A sample at time 0 also sets last_sample_, which the step loop measures from.
  Sample(start_);
  while (Step()) {
  }
  Finish();
  outcome_.duration_ms = MsBetween(start_, Clock::now());
  return outcome_;
}

bool Download::Step() {
  // The stop is checked first, so nothing more is sent once the client has asked for the
  // statistics.
  if (stop_.holds_stop()) {
    outcome_.end = DownloadEnd::kStopped;
    return false;
  }
  Clock::time_point now = Clock::now();
  if (now >= deadline_) {
    outcome_.end = DownloadEnd::kTimeLimit;
    return false;
  }
  if (plan_.close_after_bytes != 0 && outcome_.bytes >= plan_.close_after_bytes) {
    outcome_.end = DownloadEnd::kClosedEarly;
    return false;
  }
  uint64_t room = std::min(Room(plan_.byte_limit, outcome_.bytes),
                           Room(plan_.close_after_bytes, outcome_.bytes));
  // At the byte limit room is 0, so want and allowed are 0 and only POLLIN is polled: the transfer
  // does not end here but waits for the client's stop or close.
  if (Room(plan_.byte_limit, outcome_.bytes) == 0) outcome_.limit_reached = true;
  size_t write_size = kFillerSize;
  // A paced write is one millisecond at the rate, clamped to 1024..kFillerSize; e.g. 8 Mbit/s
  // gives 1000 bytes per ms, raised to 1024.
  if (pacer_.limited()) write_size = std::clamp(pacer_.BytesPerMs(), kMinPacedWrite, kFillerSize);
  size_t want = static_cast<size_t>(std::min<uint64_t>(write_size, room));
  size_t allowed = want != 0 ? pacer_.Allowance(now, want) : 0;

  // The timeout reaches one millisecond past the deadline, at least 1 and at most 1000 ms, so the
  // deadline check at the next step fires.
  int timeout_ms = static_cast<int>(std::clamp<int64_t>(MsBetween(now, deadline_) + 1, 1, 1000));
  if (want != 0 && allowed < want) {
    // Paced: a partial allowance waits for a whole write, so that writes stay large.
    allowed = 0;
    timeout_ms = std::min(timeout_ms, std::max(1, pacer_.MsUntil(now, want)));
  }
  short revents = 0;
  // POLLOUT is requested only when bytes may go; otherwise a writable socket would wake the poll
  // at once and the loop would spin.
  Wait wait = WaitForEvents(fd_, static_cast<short>(POLLIN | (allowed != 0 ? POLLOUT : 0)),
                            stop_fd_, timeout_ms, &revents);
  if (wait == Wait::kStopped) {
    outcome_.end = DownloadEnd::kServerStopping;
    return false;
  }
  if (wait == Wait::kError) {
    outcome_.end = DownloadEnd::kError;
    return false;
  }
  if (wait == Wait::kTimeout) return true;
  // POLLHUP and POLLERR are sent to ReadClient too, whose recv then reports the close or error and
  // ends the transfer.
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadClient()) return false;
  if ((revents & POLLOUT) != 0 && allowed != 0) {
    // allowed is at most kFillerSize, the filler's length; a short send leaves the rest for a
    // later step, and the pacer is charged only what went.
    ssize_t n = send(fd_, FillerBytes().data(), allowed, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      outcome_.bytes += static_cast<uint64_t>(n);
      pacer_.Consume(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      outcome_.end = DownloadEnd::kPeerClosed;
      return false;
    }
  }
  now = Clock::now();
  if (MsBetween(last_sample_, now) >= kSampleEveryMs) Sample(now);
  // E.g. 6,250,000 bytes in a 100 ms window is 62,500 bytes per ms, which UnsentLimitFor turns
  // into 1 MiB.
  if (int64_t window_ms = MsBetween(window_start_, now); window_ms >= kUnsentWindowMs) {
    int limit = UnsentLimitFor(outcome_.bytes - window_bytes_, window_ms);
    if (limit != unsent_limit_) {
      unsent_limit_ = limit;
      setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof(limit));
    }
    window_start_ = now;
    window_bytes_ = outcome_.bytes;
  }
  return true;
}

bool Download::ReadClient() {
  char buffer[4096];
  // A return of 0 is the client's orderly close and, like a hard error, ends the transfer as
  // kPeerClosed.
  ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n > 0) {
    // Anything else the client sends is of no interest; only the stop text at its end is.
    stop_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  outcome_.end = DownloadEnd::kPeerClosed;
  return false;
}

void Download::Sample(Clock::time_point now) {
  TcpSnapshot snapshot;
  if (ReadTcpSnapshot(fd_, &snapshot)) statistics_.Sample(snapshot, MsBetween(start_, now));
  last_sample_ = now;
}

// Only a client stop or the time limit reaches the drain; the other ends return at once and leave
// the close to the caller.
void Download::Finish() {
  switch (outcome_.end) {
    case DownloadEnd::kPeerClosed:
    case DownloadEnd::kClosedEarly:
    case DownloadEnd::kServerStopping:
    case DownloadEnd::kError:
      return;
    case DownloadEnd::kStopped:
      if (plan_.statistics) {
        Sample(Clock::now());
        // Built with sizeof because the marker array has no terminating zero, so all eight bytes
        // go ahead of the text.
        std::string text(kStatisticsMarker, sizeof(kStatisticsMarker));
        text += statistics_.Text();
        outcome_.statistics_sent = SendAll(fd_, text, stop_fd_, plan_.send_timeout_ms);
      }
      break;
    case DownloadEnd::kTimeLimit:
      break;
  }
  DrainBeforeClose(fd_, stop_fd_, kDrainBytes, kDrainMs, kDrainSilenceMs);
}

}  // namespace

// The low unsent limit is set before any filler is queued, so even the first writes cannot build a
// long queue ahead of the statistics.
DownloadOutcome RunDownload(int fd, int stop_fd, const DownloadPlan& plan,
                            std::string_view received) {
  // Unsent filler waits in the socket in front of the statistics; keeping that queue short
  // lets them follow the stop soon, at no cost in rate (what is in flight is untouched). The
  // limit then follows the transfer's rate (UnsentLimitFor).
  int lowat = kMinUnsent;
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof(lowat));
  Download download(fd, stop_fd, plan);
  return download.Run(received);
}

// E.g. 1,700,000 bytes in 100 ms: 17,000 per ms times 16 is 272,000; doubling from 262,144 once
// passes it, giving 524,288. Capping per_ms at kMaxUnsent keeps the product at most 64 MiB.
int UnsentLimitFor(uint64_t bytes, int64_t window_ms) {
  if (window_ms <= 0) return kMinUnsent;
  // Capped before the product, so that no count can overflow it.
  uint64_t per_ms = std::min<uint64_t>(bytes / static_cast<uint64_t>(window_ms), kMaxUnsent);
  uint64_t wanted = per_ms * kUnsentMs;
  int limit = kMinUnsent;
  while (limit < kMaxUnsent && static_cast<uint64_t>(limit) < wanted) limit *= 2;
  return limit;
}

// The return after the switch covers values outside the enum's named members.
const char* DownloadEndText(DownloadEnd end) {
  switch (end) {
    case DownloadEnd::kStopped:
      return "STOP";
    case DownloadEnd::kPeerClosed:
      return "closed";
    case DownloadEnd::kTimeLimit:
      return "time";
    case DownloadEnd::kClosedEarly:
      return "close-early";
    case DownloadEnd::kServerStopping:
      return "stopping";
    case DownloadEnd::kError:
      return "error";
  }
  return "error";
}

}  // namespace zorvi::testserver
