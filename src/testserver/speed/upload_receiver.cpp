#include "testserver/speed/upload_receiver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "testserver/common/socket_util.h"
#include "testserver/http/http_message.h"
#include "testserver/speed/tcp_snapshot.h"
#include "testserver/speed/transfer_statistics.h"
#include "testserver/speed/upload_report.h"
#include "testserver/speed/upload_stream.h"

namespace zorvi::testserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = size_t{256} * 1024;
constexpr int64_t kReportGraceMs = 1000;
// Statistics are taken at most this often while bytes flow, and after this much silence the
// HTTP receiver publishes them for a waiting report.
constexpr int64_t kSampleEveryMs = 10;
constexpr int kIdleMs = 20;
constexpr size_t kDrainBytes = size_t{1024} * 1024;
constexpr int kDrainMs = 2000;
constexpr int kDrainSilenceMs = 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

enum class Read { kData, kNothing, kClosed, kTimeout, kStopped, kError };

// The pieces of one transfer, read as they arrive. A read that filled the buffer leaves more
// queued while the client keeps the socket full, and a poll before the next read would find it
// ready at once: that poll was half of the receiver's system calls at full speed. So the next
// read goes first, and the reader waits only after a short read (the queue is likely empty),
// after a read that found nothing, and at least every kWaitEveryMs, so that the server's stop
// is still seen within that time while bytes flood in.
class PieceReader {
 public:
  PieceReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // One piece into buffer; its size goes to *n.
  Read Next(int timeout_ms, char* buffer, size_t size, size_t* n);

 private:
  static constexpr int64_t kWaitEveryMs = 10;

  int fd_;
  int stop_fd_;
  bool read_first_ = false;
  int64_t last_wait_ms_ = 0;
};

Read PieceReader::Next(int timeout_ms, char* buffer, size_t size, size_t* n) {
  *n = 0;
  const int64_t now_ms = NowMs();
  if (!read_first_ || now_ms - last_wait_ms_ >= kWaitEveryMs) {
    last_wait_ms_ = now_ms;
    switch (WaitFor(fd_, POLLIN, stop_fd_, timeout_ms)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        return Read::kTimeout;
      case Wait::kStopped:
        return Read::kStopped;
      case Wait::kError:
        return Read::kError;
    }
  }
  ssize_t got = recv(fd_, buffer, size, MSG_DONTWAIT);
  read_first_ = got > 0 && static_cast<size_t>(got) == size;
  if (got > 0) {
    *n = static_cast<size_t>(got);
    return Read::kData;
  }
  if (got == 0) return Read::kClosed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Read::kNothing;
  return errno == ECONNRESET ? Read::kClosed : Read::kError;
}

int WaitMs(int64_t deadline_ms, int64_t cap_ms) {
  return static_cast<int>(std::clamp<int64_t>(deadline_ms - NowMs(), 0, cap_ms));
}

class SocketUpload {
 public:
  SocketUpload(int fd, int stop_fd, const UploadPlan& plan)
      : fd_(fd),
        stop_fd_(stop_fd),
        plan_(plan),
        start_ms_(NowMs()),
        stream_({true, true, static_cast<size_t>(UploadTimeLimitMs(-1, plan.max_test_ms))}),
        statistics_(SeriesIntervalsFor(UploadTimeLimitMs(-1, plan.max_test_ms))),
        reader_(fd, stop_fd),
        buffer_(new char[kReadSize]) {}

  UploadOutcome Run();

 private:
  bool Step();
  void Sample(int64_t now_ms);
  void Answer();

  int fd_;
  int stop_fd_;
  const UploadPlan& plan_;
  int64_t start_ms_;
  int64_t deadline_ms_ = 0;
  UploadStream stream_;
  ReceiveStatistics statistics_;
  int64_t last_sample_ms_ = 0;
  PieceReader reader_;
  std::unique_ptr<char[]> buffer_;
  UploadOutcome outcome_;
};

UploadOutcome SocketUpload::Run() {
  deadline_ms_ = start_ms_ + plan_.header_timeout_ms;
  while (Step()) {
  }
  outcome_.bytes = stream_.timeline().total();
  if (outcome_.end == UploadEnd::kStopped) Answer();
  outcome_.duration_ms = NowMs() - start_ms_;
  return outcome_;
}

bool SocketUpload::Step() {
  size_t n = 0;
  Read read = reader_.Next(WaitMs(deadline_ms_, 1000), buffer_.get(), kReadSize, &n);
  int64_t now_ms = NowMs();
  switch (read) {
    case Read::kData:
      break;
    case Read::kNothing:
      return true;
    case Read::kTimeout:
      if (now_ms < deadline_ms_) return true;
      outcome_.end = UploadEnd::kTimeLimit;
      return false;
    case Read::kClosed:
      stream_.EndOfInput(now_ms);
      outcome_.end =
          stream_.state() == UploadStream::State::kHeader && stream_.timeline().total() == 0
              ? UploadEnd::kNoData
              : UploadEnd::kPeerClosed;
      return false;
    case Read::kStopped:
      outcome_.end = UploadEnd::kServerStopping;
      return false;
    case Read::kError:
      outcome_.end = UploadEnd::kError;
      return false;
  }
  bool had_header = stream_.state() != UploadStream::State::kHeader;
  UploadStream::State state = stream_.Feed(std::string_view(buffer_.get(), n), now_ms);
  if (state == UploadStream::State::kBad) {
    outcome_.end = UploadEnd::kBadHeader;
    return false;
  }
  if (!had_header && state == UploadStream::State::kData) {
    deadline_ms_ = now_ms + UploadTimeLimitMs(stream_.test_length_ms(), plan_.max_test_ms);
  } else if (now_ms >= deadline_ms_) {
    // A client that never pauses never lets a wait time out: the limit holds for it too.
    outcome_.end = UploadEnd::kTimeLimit;
    return false;
  }
  if (stream_.timeline().started() && now_ms - last_sample_ms_ >= kSampleEveryMs) Sample(now_ms);
  // Limits first: what the client sent beyond them is not redeemed by a stop text behind it.
  uint64_t total = stream_.timeline().total();
  if (plan_.byte_limit != 0 && total > plan_.byte_limit) {
    outcome_.end = UploadEnd::kOverLimit;
    return false;
  }
  if (plan_.close_after_bytes != 0 && total >= plan_.close_after_bytes) {
    outcome_.end = UploadEnd::kClosedEarly;
    return false;
  }
  // The stop text ends the upload only when nothing follows it; the client sends it last.
  if (stream_.ends_with_stop() && QueuedInput(fd_) == 0) {
    stream_.AcceptStop();
    outcome_.end = UploadEnd::kStopped;
    return false;
  }
  return true;
}

void SocketUpload::Sample(int64_t now_ms) {
  TcpSnapshot snapshot;
  int64_t since_first = now_ms - stream_.timeline().start_ms();
  if (ReadTcpSnapshot(fd_, &snapshot)) statistics_.Sample(snapshot, since_first);
  last_sample_ms_ = now_ms;
}

void SocketUpload::Answer() {
  std::string answer = plan_.bad_report ? EncodeBadBinaryUploadReport()
                                        : EncodeBinaryUploadReport(stream_.timeline());
  if (plan_.statistics) {
    if (stream_.timeline().started()) Sample(NowMs());
    answer += statistics_.Text();
  }
  outcome_.report_sent = SendAll(fd_, answer, stop_fd_, plan_.send_timeout_ms);
  DrainBeforeClose(fd_, stop_fd_, kDrainBytes, kDrainMs, kDrainSilenceMs);
}

}  // namespace

int64_t UploadTimeLimitMs(int64_t test_length_ms, uint32_t max_test_ms) {
  int64_t length =
      test_length_ms > 0 ? std::min<int64_t>(test_length_ms, max_test_ms) : max_test_ms;
  return 2 * length + kReportGraceMs;
}

UploadOutcome RunSocketUpload(int fd, int stop_fd, const UploadPlan& plan) {
  SocketUpload upload(fd, stop_fd, plan);
  return upload.Run();
}

UploadOutcome ReceiveUploadBody(int fd, int stop_fd, const UploadPlan& plan, int64_t test_length_ms,
                                uint64_t body_length, std::string_view received, Upload& upload) {
  const int64_t start_ms = NowMs();
  const int64_t deadline_ms = start_ms + UploadTimeLimitMs(test_length_ms, plan.max_test_ms);
  ReceiveStatistics statistics(SeriesIntervalsFor(UploadTimeLimitMs(-1, plan.max_test_ms)));
  UploadOutcome outcome;
  int64_t first_ms = -1;
  int64_t last_sample_ms = 0;
  auto sample = [&](int64_t now_ms) {
    TcpSnapshot snapshot;
    if (first_ms >= 0 && ReadTcpSnapshot(fd, &snapshot)) {
      statistics.Sample(snapshot, now_ms - first_ms);
    }
    last_sample_ms = now_ms;
  };
  auto count = [&](size_t n, int64_t now_ms) {
    // Bytes past the declared body are not part of this upload.
    uint64_t take = std::min<uint64_t>(n, body_length - outcome.bytes);
    if (take == 0) return;
    if (first_ms < 0) first_ms = now_ms;
    outcome.bytes += take;
    upload.AddBytes(now_ms, take);
  };

  count(received.size(), start_ms);
  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  PieceReader reader(fd, stop_fd);
  bool idle_published = false;
  for (;;) {
    if (outcome.bytes >= body_length) {
      outcome.end = UploadEnd::kComplete;
      break;
    }
    if (plan.close_after_bytes != 0 && outcome.bytes >= plan.close_after_bytes) {
      outcome.end = UploadEnd::kClosedEarly;
      break;
    }
    size_t n = 0;
    Read read = reader.Next(WaitMs(deadline_ms, kIdleMs), buffer.get(), kReadSize, &n);
    int64_t now_ms = NowMs();
    if (read == Read::kData) {
      count(n, now_ms);
      idle_published = false;
      if (now_ms - last_sample_ms >= kSampleEveryMs) sample(now_ms);
      continue;
    }
    if (read == Read::kNothing) continue;
    if (read == Read::kTimeout) {
      if (now_ms >= deadline_ms) {
        outcome.end = UploadEnd::kTimeLimit;
        break;
      }
      if (!idle_published) {
        // A report may be waiting for the bytes to stop; it gets statistics from after them.
        sample(now_ms);
        upload.MarkIdle(plan.statistics ? statistics.Text() : "");
        idle_published = true;
      }
      continue;
    }
    outcome.end = read == Read::kClosed    ? UploadEnd::kPeerClosed
                  : read == Read::kStopped ? UploadEnd::kServerStopping
                                           : UploadEnd::kError;
    break;
  }
  sample(NowMs());
  upload.Finish(plan.statistics ? statistics.Text() : "");
  if (outcome.end == UploadEnd::kComplete) {
    std::string body = "received=" + std::to_string(outcome.bytes) + "\n";
    std::string answer = SerializeStreamHead(200, "text/plain", body.size(), {}, false) + body;
    outcome.report_sent = SendAll(fd, answer, stop_fd, plan.send_timeout_ms);
    DrainBeforeClose(fd, stop_fd, kDrainBytes, kDrainMs, kDrainSilenceMs);
  }
  outcome.duration_ms = NowMs() - start_ms;
  return outcome;
}

const char* UploadEndText(UploadEnd end) {
  switch (end) {
    case UploadEnd::kStopped:
      return "STOP";
    case UploadEnd::kComplete:
      return "complete";
    case UploadEnd::kPeerClosed:
      return "closed";
    case UploadEnd::kTimeLimit:
      return "time";
    case UploadEnd::kOverLimit:
      return "over-limit";
    case UploadEnd::kClosedEarly:
      return "close-early";
    case UploadEnd::kBadHeader:
      return "bad-header";
    case UploadEnd::kNoData:
      return "no-data";
    case UploadEnd::kServerStopping:
      return "stopping";
    case UploadEnd::kError:
      return "error";
  }
  return "error";
}

}  // namespace zorvi::testserver
