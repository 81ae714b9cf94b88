// The two voice streams: the upstream state machine (worker thread), the downstream state
// machine and its receiver thread, and the dispatch of the datagrams both receive.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/address.h"
#include "engine/data_stream.h"
#include "engine/engine_log.h"
#include "engine/random_fill.h"
#include "engine/report/error_report.h"
#include "engine/scale_divide.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/voip/voip_clock.h"
#include "engine/voip/voip_context.h"
#include "engine/voip/voip_wire.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

// Room for a burst of downstream packets while the receiver is held back.
constexpr int kDownstreamBufferBytes = 1 << 20;
// The most datagrams one DrainSocket call reads before returning to the state machine.
constexpr int kDrainBatch = 256;

// Milliseconds since the context was created, printed as the Ms%05d stamp in the log lines.
int Ms(const VoipTestContext& t) {
  return static_cast<int>(platform::TimeGetTime() - t.created_at);
}

// Measured from the direction's last_activity. That value is reset when a request goes out, when a
// downstream ack or VoiceData arrives, and when draining starts.
bool TimedOut(const VoipTestContext& t, const VoipDirection& d) {
  return platform::TimeGetTime() - d.last_activity >= t.timeout_ms;
}

// Three requests went unanswered: the direction is skipped and the server told so.
void StartFailed(VoipTestContext& t, VoipDirection& d) {
  SetLastTestError(kErrServerUnreachable);
  LogPrintf("VOIPTest: Ms%05d  failed to start data session\n", Ms(t));
  {
    // The upstream worker and the receiver thread can both reach StartFailed through Retry, so
    // posting the error report is serialised by error_report_mutex.
    MutexLock lock(&t.error_report_mutex);
    PostErrorReport(t.report_server.get(), 1, 1, t.server.host.c_str());
  }
  FailVoipDirection(t, d, kErrServerUnreachable);
}

// Opens a direction's socket to port after fetching the server's configuration afresh, and
// sends the session request. Returns the next state.
int32_t OpenAndRequest(VoipTestContext& t, VoipDirection& d, bool downstream) {
  // Works on a fetched copy, so t.server keeps its values. The chosen port is stored in
  // t.downstream_port or t.upstream_port.
  ServerConfig config = t.server;
  if (!GetServerConfig(&config)) {
    LogPrintf("Failed getting configuration of server '%s'\n", t.server.host.c_str());
    FailVoipDirection(t, d, kErrServerUnreachable);
    return kVoipFinished;
  }
  const uint16_t port = downstream ? config.voip_port : config.voip_upload_port;
  (downstream ? t.downstream_port : t.upstream_port) = port;
  // A retry reaches here again, so the previous socket is closed before the new one opens.
  d.socket.reset();
  d.socket = UdpOpen(t.server.host.c_str(), port, 0);
  if (!d.socket) {
    LogWrite("Failed to create UDP socket\n");
    FailVoipDirection(t, d, kErrSocket);
    return kVoipFinished;
  }
  // Only the downstream socket gets the large receive buffer; the upstream passes 0.
  PrepareStreamSocket(d.socket.get(), downstream ? kDownstreamBufferBytes : 0);
  const std::vector<uint8_t> request =
      downstream ? BuildReceiveSessionStart(t.session, t.bytes_per_packet, t.duration_seconds,
                                            t.packets_per_second, t.dscp)
                 : BuildSendSessionStart(t.session, t.packets_per_test, t.duration_seconds,
                                         t.bytes_per_packet);
  LogPrintf(downstream ? "VOIPTest: Ms%05d  Start Receive Session. Server IP=%s UDP port=%d\n"
                       : "VOIPTest: Ms%05d  Start Send Session. Server IP=%s UDP port=%d\n",
            Ms(t), IpToText(t.server_ip).c_str(), port);
  // Stamping before the send starts the ack time-out. Clearing cookie_answers lets each new
  // request answer up to kVoipCookieAnswers cookies again.
  d.last_activity = platform::TimeGetTime();
  d.cookie_answers = 0;
  // A failed send returns kVoipFinished without calling FailVoipDirection, so no error code is
  // recorded for it.
  if (!SendDatagram(d.socket.get(), request.data(), request.size())) return kVoipFinished;
  return kVoipAwaitingAck;
}

// Below kVoipRetries the direction goes back to the given state; from kVoipNotStarted it reopens
// the socket and refetches the configuration. The last attempt instead fails the direction through
// StartFailed.
void Retry(VoipTestContext& t, VoipDirection& d, int32_t again) {
  if (++d.retries < kVoipRetries) {
    d.state = again;
  } else {
    StartFailed(t, d);
  }
}

// The report page's receive times, from where the previous page ended.
void TakeReportPage(VoipTestContext& t, DataInputStream* in) {
  // report_times counts values across all pages, so each page continues where the previous one
  // stopped. Values past the end of received_times are still counted but not stored.
  std::vector<int32_t>& received = t.upstream.received_times;
  int32_t v = 0;
  while (in->ReadI32(&v)) {
    if (v == kVoipReportPageEnd) break;
    // Any negative value other than the page end becomes a lost packet; a value other than
    // kVoipReportLost is also logged.
    if (v < 0) {
      if (v != kVoipReportLost) LogPrintf("ProcessReportPage: unknown received time = %d\r\n", v);
      v = kVoipLostTime;
    }
    if (t.report_times < received.size()) received[static_cast<size_t>(t.report_times)] = v;
    ++t.report_times;
  }
}

// One upstream VoiceData: waits for its due time, counted from the stream's start, and sends.
void SendVoicePacket(VoipTestContext& t, VoiceDataPacket* packet) {
  VoipDirection& up = t.upstream;
  const uint32_t i = t.send_index;
  // The due time is counted from the start rather than from the previous send, so lateness does
  // not accumulate. At 50 pps, packet 3 is due 60000 µs after send_start_us. The max with 1 keeps
  // a zero rate from dividing by zero.
  const int64_t due = t.send_start_us + static_cast<int64_t>(i) * 1000000 /
                                            std::max<int16_t>(t.packets_per_second, 1);
  // When the sleep is cut short, nothing is sent and send_index stays the same.
  if (!SleepUntilUs(due, &t.terminate)) return;
  const int64_t now = VoipNowUs();
  const int64_t late = std::max<int64_t>(0, now - due);
  if (t.send_late_bins.empty()) t.send_late_bins.assign(kVoipLateBins, 0);
  // Lateness falls into kVoipLateBinUs-wide bins, and the last bin collects everything beyond
  // them. The bins are allocated on first use.
  ++t.send_late_bins[static_cast<size_t>(
      std::min<int64_t>(late / kVoipLateBinUs, kVoipLateBins - 1))];
  t.send_late_sum_us += late;
  t.send_late_max_us = std::max(t.send_late_max_us, late);
  // The send time is stored in ms since the stream's start.
  up.sent_times[i] = static_cast<int32_t>((now - t.send_start_us) / 1000);
  packet->SetIndex(i);
  SendDatagram(up.socket.get(), packet->data(), packet->size());  // a short send is not retried
  t.send_index = i + 1;
  up.progress = ScaleDivide(i + 1, 100, static_cast<uint32_t>(t.packets_per_test));
  // After the last packet the direction waits kVoipDrainMs in kVoipDraining before asking for the
  // report. retries restarts at 0 for the page requests.
  if (t.send_index >= t.packets_per_test) {
    up.last_activity = platform::TimeGetTime();
    up.retries = 0;
    up.state = kVoipDraining;
  }
}

}  // namespace

// Records the error both on the context and as the last test error, then ends only this direction.
void FailVoipDirection(VoipTestContext& t, VoipDirection& d, int32_t error) {
  t.error = error;
  SetLastTestError(error);
  d.state = kVoipFinished;
}

void ComputeDirection(VoipTestContext& t, VoipDirection& d, const char* title) {
  VoipStatsInput in;
  in.sent = d.sent_times;
  in.received = d.received_times;
  in.window_packets = t.window_packets;
  in.discard_ms = t.discard_ms;
  in.rfc_jitter = t.rfc_jitter != 0;
  d.stats = ComputeVoipStats(in);
  LogVoipStats(title, d.stats);
  // done marks the direction's figures as ready for the report.
  d.done = 1;
}

void AdvanceUpstream(VoipTestContext& t) {
  VoipDirection& up = t.upstream;
  switch (up.state.load()) {
    case kVoipNotStarted:
      up.state = OpenAndRequest(t, up, false);
      break;
    case kVoipAwaitingAck:
      // A time-out goes back to kVoipNotStarted, so the retry refetches the configuration and
      // reopens the socket.
      if (TimedOut(t, up)) Retry(t, up, kVoipNotStarted);
      break;
    case kVoipStreaming:
      // The packet and the timing adjustments are set up on the first streaming step. They are
      // undone once the state leaves kVoipStreaming.
      if (!t.voice_packet) {
        // The one datagram every VoiceData is sent from; only its packet number changes.
        t.voice_packet = std::make_unique<VoiceDataPacket>(
            t.session, t.bytes_per_packet,
            RandomFillBuffer(static_cast<size_t>(std::max<int16_t>(t.bytes_per_packet, 18))));
        UseFineTimerSlack();
        RaisePacingPriority();
      }
      // Each call sends at most one packet, sleeping until it is due.
      if (t.send_index < t.packets_per_test) SendVoicePacket(t, t.voice_packet.get());
      if (up.state.load() != kVoipStreaming) {
        t.voice_packet.reset();
        RestorePacingPriority();
      }
      break;
    case kVoipDraining:
      if (platform::TimeGetTime() - up.last_activity >= kVoipDrainMs) up.state = kVoipAskPage;
      break;
    // Asks for the page numbered report_page_index. DispatchVoipDatagram advances that index when
    // the matching page arrives.
    case kVoipAskPage: {
      const std::vector<uint8_t> request = BuildReportRequest(t.session, t.report_page_index);
      up.last_activity = platform::TimeGetTime();
      SendDatagram(up.socket.get(), request.data(), request.size());
      up.state = kVoipAwaitingPage;
      break;
    }
    case kVoipAwaitingPage:
      // Each time-out asks for the same page again. retries is reset whenever a page is accepted,
      // so the kVoipRetries limit applies per page.
      if (TimedOut(t, up)) {
        if (++up.retries < kVoipRetries) {
          up.state = kVoipAskPage;
        } else {
          LogWrite("VoIP: failed to retrieve upstream report\n");
          FailVoipDirection(t, up, kErrNoData);
        }
      }
      break;
    // Reached when a page arrives with nothing after its number.
    case kVoipComputing:
      ComputeDirection(t, up, "Upstream");
      up.socket.reset();
      up.progress = 100;
      up.state = kVoipFinished;
      break;
    default:
      break;
  }
}

void DispatchVoipDatagram(VoipTestContext& t, bool downstream_socket, const uint8_t* data,
                          size_t length, int64_t arrival_us) {
  // A datagram is handled only if its header reads and its session matches. It is then routed by
  // socket, type and the direction's current state. Any combination not listed, such as a repeated
  // ack after streaming began, is counted as unexpected.
  DataInputStream in(data, length);
  uint16_t type = 0;
  uint64_t session = 0;
  if (!ReadVoipHeader(&in, &type, &session)) {
    ++t.ignored.short_datagrams;
    return;
  }
  if (session != t.session) {
    ++t.ignored.other_session;
    return;
  }
  VoipDirection& up = t.upstream;
  VoipDirection& down = t.downstream;
  if (!downstream_socket && type == kVoipSendSessionAck && up.state.load() == kVoipAwaitingAck) {
    LogPrintf("VOIPTest: Ms%05d  Send Session started OK\n", Ms(t));
    // The ack's arrival is the origin of every upstream due time.
    t.send_start_us = arrival_us;
    t.send_index = 0;
    up.state = kVoipStreaming;
    // With no packets to send, streaming is skipped and draining starts at once.
    if (t.packets_per_test == 0) {
      up.last_activity = platform::TimeGetTime();
      up.state = kVoipDraining;
    }
  } else if (!downstream_socket && type == kVoipReportPage &&
             (up.state.load() == kVoipAskPage || up.state.load() == kVoipAwaitingPage)) {
    uint32_t page = 0;
    if (!in.ReadU32(&page)) {
      ++t.ignored.short_datagrams;
      return;
    }
    // Only the page asked for is taken; a late answer to an earlier request is counted as a wrong
    // page.
    if (page != t.report_page_index) {
      ++t.ignored.wrong_page;
      return;
    }
    up.retries = 0;
    // A page holding only its number ends the report and starts the computation.
    if (in.remaining() == 0) {
      up.state = kVoipComputing;
      return;
    }
    TakeReportPage(t, &in);
    // Going back to kVoipAskPage makes the next worker step request the next page immediately.
    up.state = kVoipAskPage;
    ++t.report_page_index;
  } else if (downstream_socket && type == kVoipReceiveSessionAck &&
             down.state.load() == kVoipAwaitingAck) {
    LogPrintf("VOIPTest: Ms%05d  Receive Session started OK\n", Ms(t));
    down.last_activity = platform::TimeGetTime();
    // The origin for the downstream received times.
    down.start_us = arrival_us;
    down.state = kVoipStreaming;
  } else if (downstream_socket && type == kVoipReceiveSessionCookie &&
             down.state.load() == kVoipAwaitingAck) {
    // The server streams only to a source that shows it receives: the start again, with the
    // cookie, from the same socket (the wait for the acknowledgement goes on).
    uint64_t cookie = 0;
    if (!in.ReadU64(&cookie)) {
      ++t.ignored.short_datagrams;
      return;
    }
    // After kVoipCookieAnswers answers, further cookies go unanswered and count as unexpected.
    if (down.cookie_answers >= kVoipCookieAnswers) {
      ++t.ignored.unexpected;
      return;
    }
    ++down.cookie_answers;
    const std::vector<uint8_t> answer = BuildReceiveSessionStart(
        t.session, t.bytes_per_packet, t.duration_seconds, t.packets_per_second, t.dscp, cookie);
    if (down.socket) SendDatagram(down.socket.get(), answer.data(), answer.size());
  } else if (downstream_socket && type == kVoipVoiceData && down.state.load() == kVoipStreaming) {
    uint64_t send_time = 0;
    uint32_t index = 0;
    if (!ReadServerVoiceData(&in, &send_time, &index)) {
      ++t.ignored.short_datagrams;
      return;
    }
    down.last_activity = platform::TimeGetTime();
    // Indexes at or beyond packets_per_test are dropped. The server's send time is kept as its low
    // 32 bits, and the arrival time as ms since the ack.
    if (index < t.packets_per_test) {
      down.sent_times[index] = static_cast<int32_t>(send_time & 0xFFFFFFFFu);
      down.received_times[index] = static_cast<int32_t>((arrival_us - down.start_us) / 1000);
      ++down.received;
    }
  } else {
    ++t.ignored.unexpected;
  }
}

namespace {

void AdvanceDownstream(VoipTestContext& t) {
  VoipDirection& down = t.downstream;
  switch (down.state.load()) {
    case kVoipNotStarted:
      // A server configuration with no VoIP port skips the downstream without setting an error.
      if (t.server.voip_port == 0) {
        down.state = kVoipFinished;
      } else {
        down.state = OpenAndRequest(t, down, true);
      }
      break;
    case kVoipAwaitingAck:
      if (TimedOut(t, down)) Retry(t, down, kVoipNotStarted);
      break;
    case kVoipStreaming: {
      const auto n = static_cast<uint64_t>(down.received);
      // The received count is capped to 32 bits before scaling to a percentage.
      down.progress = ScaleDivide(static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)), 100,
                                  static_cast<uint32_t>(t.packets_per_test));
      // The direction ends once it has counted packets_per_test packets or when no datagram
      // arrived for timeout_ms, and it then computes whatever it has.
      if (n == t.packets_per_test || TimedOut(t, down)) {
        ComputeDirection(t, down, "Downstream");
        down.progress = 100;
        LogPrintf("VOIP download: %d of %d packets received\r\n", static_cast<int>(n),
                  static_cast<int>(t.packets_per_test));
        down.socket.reset();
        down.state = kVoipFinished;
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Returns false only when the direction has no socket, so the caller can sleep instead of
// spinning. Otherwise it waits up to wait_ms for a datagram, then reads until ReceiveStamped
// returns a negative count or kDrainBatch datagrams have been handled.
bool DrainSocket(VoipTestContext& t, bool downstream, int wait_ms) {
  VoipDirection& d = downstream ? t.downstream : t.upstream;
  if (!d.socket) return false;
  if (!WaitForDatagram(*d.socket, wait_ms)) return true;
  uint8_t buffer[kVoipReceiveBytes];
  int64_t arrival = 0;
  // Bounded, so that a flood of datagrams cannot keep the state machine from its time-outs.
  for (int i = 0; i < kDrainBatch; ++i) {
    const int n = ReceiveStamped(d.socket.get(), buffer, sizeof(buffer), &arrival);
    if (n < 0) break;
    DispatchVoipDatagram(t, downstream, buffer, static_cast<size_t>(n), arrival);
  }
  return true;
}

// Each round waits at most kVoipWaitSliceMs for data before stepping the downstream machine, so
// its time-outs are checked at least that often. On exit the thread closes the downstream socket
// and decrements receiver_threads.
void RunVoipReceiver(VoipTestContext& t) {
  while (!t.terminate_requested() && t.downstream.state.load() != kVoipFinished) {
    if (!DrainSocket(t, true, kVoipWaitSliceMs)) platform::SleepMs(1);
    AdvanceDownstream(t);
  }
  t.downstream.socket.reset();
  t.receiver_threads.fetch_sub(1);
}

}  // namespace zorvi::engine
