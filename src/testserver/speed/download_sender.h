// The sending side of a speed-test download, on a connected socket (the raw download port, or
// an HTTP connection after the answer's head):
//
//   1. filler, in large writes from the shared filler buffer (paced when a rate limit is set),
//      until the client's "**STOP**", the client's close, the time limit, a close-early limit,
//      or the server's stop;
//   2. at the byte limit the filler pauses and the client's stop is awaited: the agent does not
//      count its first receive, so it reaches its own limit only if the server allows a little
//      more than it advertises, and then it stops by itself and asks for the statistics;
//   3. after the stop text, with statistics on, the eight marker bytes 01..08 and the statistics
//      text (TransferStatistics, from this connection's TCP_INFO sampled while sending);
//   4. no more sending, and the client's remaining input is drained for a moment, so that the
//      close does not reset what is still in flight. The caller then closes the descriptor.
//
// Thread safety: runs on the calling (connection) thread until the transfer is over; the
// descriptor is the caller's. Failure: the outcome says how the transfer ended; nothing throws.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvi::testserver {

inline constexpr char kStatisticsMarker[8] = {1, 2, 3, 4, 5, 6, 7, 8};

struct DownloadPlan {
  uint64_t byte_limit = 0;  // filler bytes at most; 0: none
  int64_t time_limit_ms = 120000;
  uint64_t rate_limit_bps = 0;     // 0: unpaced
  uint64_t close_after_bytes = 0;  // close right after this many filler bytes; 0: never
  bool statistics = false;         // answer the stop text with the marker and statistics
  int send_timeout_ms = 30000;     // longest stall while sending the statistics
};

enum class DownloadEnd {
  kStopped,      // the client sent "**STOP**"
  kPeerClosed,   // the client closed or reset the connection
  kTimeLimit,    // the safety bound ran out
  kClosedEarly,  // close_after_bytes reached
  kServerStopping,
  kError,
};

struct DownloadOutcome {
  DownloadEnd end = DownloadEnd::kError;
  uint64_t bytes = 0;  // filler bytes sent
  bool limit_reached = false;
  bool statistics_sent = false;
  int64_t duration_ms = 0;
};

// received: bytes the client sent before this call (after an HTTP request's head).
DownloadOutcome RunDownload(int fd, int stop_fd, const DownloadPlan& plan,
                            std::string_view received);

// "STOP", "closed", "time", "close-early", "stopping" or "error", for log lines.
const char* DownloadEndText(DownloadEnd end);

// The unsent filler the socket may hold (TCP_NOTSENT_LOWAT) for a transfer that sent `bytes` in
// the last `window_ms`: about kUnsentMs of its own rate, at least kMinUnsent and at most
// kMaxUnsent, in powers of two so that the limit changes seldom. The statistics wait behind
// that filler after a stop, so it stays a few milliseconds' worth; at high rates a fixed 256 KiB
// woke the sender four times as often as a whole-buffer writer (iperf3) for the same bytes.
inline constexpr int64_t kUnsentMs = 16;
inline constexpr int kMinUnsent = 256 * 1024;
inline constexpr int kMaxUnsent = 4 * 1024 * 1024;
int UnsentLimitFor(uint64_t bytes, int64_t window_ms);

}  // namespace zorvi::testserver
