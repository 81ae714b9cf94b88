// One speed session: connect, start the direction, count the transfer, then collect what the
// server reports (upload samples, TCP statistics).
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/engine_log.h"
#include "engine/net/http_client.h"
#include "engine/net/http_request.h"
#include "engine/random_fill.h"
#include "engine/scale_divide.h"
#include "engine/speed/speed_context.h"
#include "engine/speed/speed_engine.h"
#include "engine/speed/speed_readers.h"
#include "platform/clock.h"
#include "platform/socket_api.h"

namespace zorvi::engine {
namespace {

// Bytes asked for by one receive, and sent by one upload write. Large pieces move a fast path
// in few system calls (one call per 4096 bytes capped an upload near 60% of what the same
// machine sends in 128 KiB writes); what arrives is still counted in the millisecond it
// arrives. An upload writes 512 KiB at a time: on loopback its sender is all kernel work, and
// each call's own cost (the socket lock, the backlog of acknowledgements it takes on release)
// is spread over four times the bytes; a blocking write still returns within the 100 ms step
// on a slow path, with what it sent. The first piece of either direction is kept to 65535
// bytes: it is not counted, and the server allows only so much beyond its transfer limit.
constexpr int kReceiveChunk = 128 * 1024;
constexpr int kUploadPiece = 512 * 1024;
constexpr int kFirstUploadPiece = 65535;
constexpr int kFirstReceivePiece = 65535;
constexpr int kStepWaitUs = 100000;
// Bytes asked for by one read of what follows a transfer (its tail, the report, statistics).
constexpr int kTailPiece = 64 * 1024;
constexpr int64_t kDefaultHttpUploadLength = 104000000;

std::string HostOf(const ServerConfig& s) {
  return s.host.substr(0, s.host.find(':'));
}

// The size to set on a data socket's buffer: none (0) leaves it to the kernel.
int BufferSize(int32_t configured) {
  if (configured == kSpeedKernelBuffer) return 0;
  return configured > 0 ? configured : 65535;
}

void RecordSessionError(SpeedTestContext& t, int32_t error) {
  int32_t none = 0;
  t.session_error.compare_exchange_strong(none, error);
}

bool Connect(SpeedSession& s) {
  SpeedTestContext& t = *s.test;
  const bool upload = t.direction == kSpeedUpload;
  const int port = upload ? t.upload_port : t.download_port;
  const int rcv = BufferSize(t.receive_size);
  const int snd = BufferSize(t.send_size);
  const std::string host = HostOf(t.server);
  s.http = t.http_used.load() != 0 || port == 0 || t.transport == 2;
  int rtt = -1;
  if (!s.http) {
    s.connection = TcpConnectSized(host.c_str(), port, &rtt, upload ? 0 : rcv, upload ? snd : 0);
    if (!s.connection && t.transport == 1) {
      LogPrintf("Socket test failed to %s. Switching to HTTP\n", host.c_str());
      t.http_used = 1;
      s.http = true;
    }
  }
  if (s.http) {
    t.http_used = 1;
    s.connection =
        HttpConnect(host.c_str(), t.server.port, nullptr, &rtt, upload ? 0 : rcv, upload ? snd : 0);
  }
  return s.connection != nullptr;
}

// Sends what starts the transfer; false when nothing may be sent.
bool StartDirection(SpeedSession& s) {
  SpeedTestContext& t = *s.test;
  const std::string host = HostOf(t.server);
  const char* mode = s.http ? "Http" : "Socket";
  if (t.direction == kSpeedDownload) {
    LogPrintf("\nStarting Download Speed Test (%s).\n", mode);
    SocketSetBlocking(s.connection.get(), 1);
    if (s.http) {
      std::optional<std::string> request = HttpBuildGetRequest(host.c_str(), "/plimsek/data.bin");
      if (!request) return false;
      SocketSendText(s.connection.get(), request->data(), static_cast<int>(request->size()));
    }
    return true;
  }
  const int32_t duration = t.duration.load();
  LogPrintf("\nStarting Upload Speed Test (%s) Length %dms.\n", mode, duration);
  if (!s.http) {
    char text[48];
    const int n = std::snprintf(text, sizeof(text), "**TESTLENGTH=%d**", duration);
    SocketSendText(s.connection.get(), text, n);
    return true;
  }
  std::string body;
  const int status = HttpGetPort(
      host.c_str(), t.server.port, "/plimsek/plugin/speed/createupload",
      [&body](const char* data, int length, void*, HttpResponse*) {
        body.assign(data, static_cast<size_t>(length));
        return 0;
      },
      nullptr);
  std::string_view rest = body;
  while (!rest.empty() && s.upload_id.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (line.rfind("resultset=", 0) == 0) s.upload_id = std::string(line.substr(10, 63));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (status / 100 != 2 || s.upload_id.empty()) {
    LogHttpResult("Failed to get upload result set.", status);
    return false;
  }
  char path[160];
  std::snprintf(path, sizeof(path), "/plimsek/llplugin/speed/uploadtest?uploadid=%s&to=%d",
                s.upload_id.c_str(), duration);
  const int64_t length = t.data_limit != 0 ? t.data_limit : kDefaultHttpUploadLength;
  std::optional<std::string> request = HttpBuildPostRequest(
      host.c_str(), path, static_cast<int>(std::min<int64_t>(length, 0x7FFFFFFF)));
  if (!request) return false;
  SocketSendText(s.connection.get(), request->data(), static_cast<int>(request->size()));
  return true;
}

void Count(SpeedSession& s, int64_t n, uint32_t step_time) {
  SpeedTestContext& t = *s.test;
  s.bytes += n;
  t.total_bytes.fetch_add(n, std::memory_order_relaxed);
  t.interval_bytes.fetch_add(n, std::memory_order_relaxed);
  t.data_clock.Mark(step_time);
}

// The transfer's receives and sends block in the kernel, each for at most 100 ms: a socket with
// data or room then costs one system call per piece, and one that must wait sleeps inside that
// call (a non-blocking call, its refused retry and a poll cost three calls per wake-up, which
// put an upload's CPU per gigabit well above iperf3's). The socket is non-blocking again after
// the transfer, as the rest of the exchange expects.
void SetTransferBlocking(EngineSocket* socket, bool on) {
  const int64_t limit_us = on ? kStepWaitUs : 0;
  platform::SetSocketWaitLimit(socket->socket, platform::SocketBuffer::kSend, limit_us);
  platform::SetSocketWaitLimit(socket->socket, platform::SocketBuffer::kReceive, limit_us);
  SocketSetBlocking(socket, on ? 0 : 1);
}

// The 100 ms passed without a byte (the wait limit), or a signal came first.
bool NothingMoved() {
  const platform::SocketError error = platform::LastSocketError();
  return error == platform::SocketError::kWouldBlock ||
         error == platform::SocketError::kInterrupted;
}

// One receive or send of the transfer: the bytes moved, 0 when the 100 ms passed without any,
// -1 when the connection ended or failed (the socket is marked failed).
int ReceivePiece(EngineSocket* socket, uint8_t* buffer, int size) {
  const platform::IoResult n =
      platform::ReceiveBytes(socket->socket, buffer, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && NothingMoved()) return 0;
  socket->failed.store(1);
  return -1;
}

int SendPiece(EngineSocket* socket, const uint8_t* data, int size) {
  const platform::IoResult n =
      platform::SendBytes(socket->socket, data, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && NothingMoved()) return 0;
  socket->failed.store(1);
  return -1;
}

// The session's clock starts: its own count restarts, and what it had counted before (an
// upload's first slice) leaves the test's total too, so the sessions' counts always add up
// to the total.
void StartSessionClock(SpeedSession& s) {
  s.test->total_bytes.fetch_sub(s.bytes, std::memory_order_relaxed);
  s.bytes = 0;
  s.test->interval_bytes = 0;
}

void Transfer(SpeedSession& s) {
  SpeedTestContext& t = *s.test;
  const bool download = t.direction == kSpeedDownload;
  std::unique_ptr<uint8_t[]> buffer(download ? new uint8_t[kReceiveChunk] : nullptr);
  const uint8_t* filler = download ? nullptr : RandomFillBuffer(kUploadPiece);
  const uint32_t t0 = platform::TimeGetTime();
  const int64_t started_duration = t.duration.load();
  bool mark_set = false;
  uint32_t mark = 0;
  uint32_t base = 0;  // the test's time base, once this session's clock runs (download)
  uint32_t step_time = t0;
  uint32_t last_report = t0;
  if (!download) {
    s.transfer_start = t0;
    t.time_base.Mark(t0);
  }
  auto start_clock = [&](uint32_t now) {
    mark = last_report = now;
    mark_set = true;
    StartSessionClock(s);
    if (download) {
      t.time_base.Mark(mark);
      base = t.time_base.first();
    }
  };
  for (;;) {
    if (download) {
      // The first arrival is not counted: it is taken in a piece of at most 65535 bytes, so
      // that no more than that of a session's data goes uncounted.
      const int n = ReceivePiece(s.connection.get(), buffer.get(),
                                 mark_set ? kReceiveChunk : kFirstReceivePiece);
      const uint32_t now = platform::TimeGetTime();
      if (n > 0) {
        if (!mark_set) {
          // The first arrival starts the clock; its bytes are not counted.
          start_clock(now);
        } else {
          // A session that started in the same millisecond as the one that set the base may
          // have marked a moment before it.
          const auto index = static_cast<uint32_t>(std::max(0, static_cast<int32_t>(now - base)));
          if (index < static_cast<uint32_t>(t.counter_count)) {
            t.counters[index].fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
          }
          Count(s, n, step_time);
        }
      } else if (n < 0) {
        t.stop = 1;
      }
    } else {
      int64_t piece = mark_set ? kUploadPiece : kFirstUploadPiece;
      // The last piece stops at the transfer limit, which the server holds the session to.
      if (t.data_limit > s.bytes) piece = std::min(piece, t.data_limit - s.bytes);
      const int n = SendPiece(s.connection.get(), filler, static_cast<int>(piece));
      const uint32_t now = platform::TimeGetTime();
      if (n > 0 && !mark_set && (s.bytes >= 65535 || now - t0 >= 50)) start_clock(now);
      if (n > 0) Count(s, n, step_time);
      if (s.connection->failed.load() != 0) t.stop = 1;
    }
    const uint32_t now = platform::TimeGetTime();
    step_time = now;
    if (!mark_set) {
      start_clock(now);
    } else if (s.index == 0 && now - last_report >= 1000) {
      const int64_t interval = t.interval_bytes.exchange(0);
      const uint32_t interval_ms = now - last_report;
      const int64_t total = t.total_bytes.load();
      const int32_t current = static_cast<int32_t>(std::min<int64_t>(
          (total * 8 + (now - mark) / 2) / std::max<uint32_t>(now - mark, 1), 0x7FFFFFFF));
      t.current_kbps = current;
      LogPrintf("Data count %lld in %ums (%dKbps), \ttotal %lld(%dKbps)\n",
                static_cast<long long>(interval), interval_ms,
                static_cast<int>(interval * 8 / std::max<uint32_t>(interval_ms, 1)),
                static_cast<long long>(s.bytes), current);
      last_report = now;
    }
    const int32_t elapsed = t.data_clock.Elapsed();
    if (s.bytes >= t.data_limit) t.stop = 1;
    if (t.stop.load() != 0) {
      if (elapsed < t.duration.load()) t.duration = elapsed;
      LogWrite("Server data limit reached - terminating test\n");
    }
    if (t.terminate_requested() || static_cast<int64_t>(now - t0) >= 2 * started_duration ||
        elapsed >= t.duration.load() || t.stop.load() != 0) {
      break;
    }
  }
}

// Reads the TCP statistics after "**STOP**", with or without the marker bytes before them.
// After a download the marker comes behind all the filler still on its way (megabytes on a
// path with a deep queue), so the reads are large: in 100-byte reads, with a wait each, that
// tail cost the agent more system calls than the whole transfer at 500 Mbit/s.
void ReadStatistics(SpeedSession& s, bool marker, bool send_stop) {
  if (send_stop) SocketSendText(s.connection.get(), "**STOP**", 8);
  StatisticsReader reader(marker, StatisticsHandlers(&s.stats));
  const uint32_t start = platform::TimeGetTime();
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kTailPiece]);
  while (platform::TimeGetTime() - start < 10000 && !reader.done()) {
    const int n = SocketReceive(s.connection.get(), 1, 0, buf.get(), kTailPiece);
    if (n < 0) break;
    if (n > 0 && reader.Feed(buf.get(), static_cast<size_t>(n))) break;
  }
}

// The server's upload samples into the per-ms counters. A sample of negative bytes, or one that
// would take its counter beyond what a sample can hold (2^31 - 1 bytes), is refused rather than
// wrapped.
// The server counts a session's milliseconds from its first byte: moved to the test's time base
// by the time the session started after the first one.
SampleSink CounterSink(SpeedTestContext& t, const SpeedSession& s) {
  const int64_t shift = std::max(0, static_cast<int32_t>(s.transfer_start - t.time_base.first()));
  return [&t, shift](int32_t ms, int32_t bytes) {
    const int64_t index = ms + shift;
    if (ms < 0 || index >= t.counter_count || bytes < 0) return;
    std::atomic<uint32_t>& counter = t.counters[index];
    uint32_t held = counter.load(std::memory_order_relaxed);
    do {
      if (static_cast<uint64_t>(held) + static_cast<uint32_t>(bytes) > INT32_MAX) return;
    } while (!counter.compare_exchange_weak(held, held + static_cast<uint32_t>(bytes),
                                            std::memory_order_relaxed));
  };
}

// The binary upload report on the socket, then the statistics that follow it.
void ReadSocketUploadReport(SpeedSession& s) {
  SpeedTestContext& t = *s.test;
  SocketSendText(s.connection.get(), "**STOP**", 8);
  const uint32_t stop_time = platform::TimeGetTime();
  SocketSetBlocking(s.connection.get(), 1);
  LogWrite("Awaiting upload report.\n");
  UploadReportReader report(s.index, CounterSink(t, s));
  StatisticsReader statistics(false, StatisticsHandlers(&s.stats));
  // Never more than the report's own bytes: the statistics behind it are read after the
  // second stop.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kTailPiece]);
  while (report.BytesWanted() > 0 && !t.terminate_requested() &&
         platform::TimeGetTime() - stop_time < 60000) {
    const size_t want = std::min<size_t>(kTailPiece, report.BytesWanted());
    const int n = SocketReceive(s.connection.get(), 1, 0, buf.get(), static_cast<int>(want));
    if (n < 0) break;
    if (n == 0) {
      platform::SleepMs(50);
      continue;
    }
    report.Feed(buf.get(), static_cast<size_t>(n), platform::TimeGetTime() - stop_time);
  }
  s.report_expected = static_cast<int32_t>(report.expected());
  s.report_received = static_cast<int32_t>(report.received());
  s.report_complete = report.complete();
  if (!report.complete()) {
    LogPrintf("Failed to receive upload speed times [%d of %d received]\n", s.report_received,
              s.report_expected);
  }
  // The statistics are asked for with a second "**STOP**", as after a download.
  if (t.acm_version != 0 && s.connection->failed.load() == 0) ReadStatistics(s, false, true);
}

void ReadHttpUploadReport(SpeedSession& s) {
  SpeedTestContext& t = *s.test;
  HttpUploadReportReader reader(CounterSink(t, s), StatisticsHandlers(&s.stats));
  const std::string path = "/plimsek/plugin/speed/getupload?uploadid=" + s.upload_id;
  HttpGetPort(
      HostOf(t.server).c_str(), t.server.port, path.c_str(),
      [&reader](const char* data, int length, void*, HttpResponse*) {
        reader.Feed(std::string_view(data, static_cast<size_t>(length)));
        return 0;
      },
      nullptr);
  s.report_expected = reader.expected();
  s.report_received = reader.received();
  s.report_complete = reader.complete();
}

}  // namespace

void RunSpeedSession(SpeedSession& s) {
  SpeedTestContext& t = *s.test;
  // Errors and a termination are left to the run, which reports them once every session has
  // stopped.
  if (!Connect(s)) {
    RecordSessionError(t, kErrServerUnreachable);
    return;
  }
  if (StartDirection(s)) {
    SetTransferBlocking(s.connection.get(), true);
    Transfer(s);
    SetTransferBlocking(s.connection.get(), false);
  }
  if (t.terminate_requested()) {
    // nothing more to collect
  } else if (t.data_clock.Elapsed() == 0) {
    RecordSessionError(t, kErrNoData);
  } else if (t.direction == kSpeedDownload) {
    if (t.acm_version != 0) ReadStatistics(s, true, true);
  } else if (s.http) {
    ReadHttpUploadReport(s);
  } else {
    ReadSocketUploadReport(s);
  }
  platform::SleepMs(50);
  s.connection.reset();
}

}  // namespace zorvi::engine
