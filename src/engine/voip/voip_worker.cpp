// The VoIP test's worker: the main state machine from the server's configuration through the
// RTT samples, the SIP probe and the streams to the report.
#include <atomic>
#include <system_error>

#include "engine/address.h"
#include "engine/engine_log.h"
#include "engine/net/socket.h"
#include "engine/run_time.h"
#include "engine/serverconfig/server_config_cache.h"
#include "engine/serverconfig/server_ticket.h"
#include "engine/voip/voip_context.h"
#include "platform/clock.h"

namespace zorvi::engine {
namespace {

std::atomic<uint32_t> g_timeout_ms{kVoipTimeoutMs};

enum Step : int32_t {
  kConfig = 0,
  kTicket = 1,
  kRtt = 2,
  kSipOpen = 3,
  kRegister = 4,
  kInvite = 5,
  kBye = 6,
  kStreams = 7,
  kResults = 8,
  kComplete = 9,
  kAbandon = 10,
  kEndSession = 11,
  kDone = 12,
};

void Fail(VoipTestContext& t, int32_t error) {
  t.error = error;
  SetLastTestError(error);
}

void JoinReceiver(VoipTestContext& t) {
  if (t.receiver.joinable()) t.receiver.join();
}

void StartReceiver(VoipTestContext& t) {
  // Counted before the thread starts, so that the worker never sees it as not running.
  t.receiver_threads.fetch_add(1);
  try {
    t.receiver = std::thread([&t] { RunVoipReceiver(t); });
  } catch (const std::system_error&) {
    t.receiver_threads.fetch_sub(1);
    LogWrite("StartThread failed\n");
    FailVoipDirection(t, t.downstream, kErrThreadStart);
  }
}

void CloseSockets(VoipTestContext& t) {
  JoinReceiver(t);
  t.downstream.socket.reset();
  t.upstream.socket.reset();
  CloseSipProbe(&t.sip);
}

void EndSession(VoipTestContext& t) {
  LogPrintf("EndVoIPTestSession at %s\n", FormatUptime().c_str());
  CloseSockets(t);
}

void RunStep(VoipTestContext& t) {
  switch (t.step) {
    case kConfig:
      t.status = kStatusConnecting;
      if (GetServerConfig(&t.server)) {
        t.server_ip = t.server.address;
        t.step = kTicket;
      } else {
        Fail(t, kErrServerUnreachable);
        LogWrite("Failed to get server config\n");
        t.step = kAbandon;
      }
      break;
    case kTicket:
      t.status = kStatusWaitingForServer;
      if (!IsTicketHeld() &&
          !WaitForServerTicket(t.server, &t.wait_total, &t.wait_start, &t.terminate)) {
        Fail(t, kErrServerBusy);
        t.step = kAbandon;
      } else {
        t.status = kStatusTesting;
        t.step = kRtt;
      }
      break;
    case kRtt:
      if (t.rtt_tests > 0) {
        LogWrite("Measuring RTT\n");
        RunRttTest(t.server.host, t.server.port, t.server.port, false, t.rtt_tests, &t.rtt,
                   &t.terminate);
        LogRttSummary("\nRTT", t.rtt);
      }
      t.step = kSipOpen;
      break;
    case kSipOpen:
      OpenSipProbe(&t.sip, t.server, t.flags);
      // The address the server sees this agent at: that of the latest TCP connection (the SIP
      // socket's own over TCP, else the configuration and RTT connects to the same server).
      t.local_ip = GetLocalAddress();
      t.step = kRegister;
      break;
    case kRegister:
      t.register_result = RunSipTransaction("REGISTER", &t.sip, t.local_ip,
                                            (t.flags & kSipRegisterFlag) != 0, &t.terminate);
      t.step = kInvite;
      break;
    case kInvite:
      t.invite_result = RunSipTransaction("INVITE", &t.sip, t.local_ip,
                                          (t.flags & kSipInviteFlag) != 0, &t.terminate);
      t.step = kBye;
      break;
    case kBye:
      t.bye_result =
          RunSipTransaction("BYE", &t.sip, t.local_ip, (t.flags & kSipByeFlag) != 0, &t.terminate);
      t.step = kStreams;
      break;
    case kStreams:
      if (t.upstream.state.load() == kVoipFinished && t.downstream.state.load() == kVoipFinished) {
        JoinReceiver(t);
        t.step = kResults;
        break;
      }
      AdvanceUpstream(t);
      if (!t.receiver.joinable() && t.downstream.state.load() != kVoipFinished) StartReceiver(t);
      break;
    case kResults:
      t.upstream.mos = t.upstream.done.load() != 0 ? DirectionMosTenths(t.upstream.stats) : 0;
      t.downstream.mos = t.downstream.done.load() != 0 ? DirectionMosTenths(t.downstream.stats) : 0;
      // A check that could not compare any echo is no "not detected".
      t.alg_result = SipAlgVerdict(t.sip, t.flags);
      LogPrintf("SIP ALG test returned %d\n", t.alg_result);
      if (t.report_server) {
        t.status = kStatusSendingReport;
        PostVoipReport(t);
      }
      t.step = kComplete;
      break;
    case kComplete:
      // The session ends before the status tells the caller: what it reads then (the audit
      // text included) no longer changes.
      EndSession(t);
      FinishTestComplete(&t);
      t.step = kDone;
      break;
    case kAbandon:
      LogPrintf("Test abandoned at %s\n", FormatUptime().c_str());
      EndSession(t);
      FinishTestFailed(&t, t.error.load());
      t.step = kDone;
      break;
    case kEndSession:
      EndSession(t);
      t.step = kDone;
      break;
    default:
      t.step = kDone;
      break;
  }
}

}  // namespace

uint32_t VoipTimeoutMs() {
  return g_timeout_ms.load();
}

void SetVoipTimeoutMsForTesting(uint32_t ms) {
  g_timeout_ms.store(ms == 0 ? kVoipTimeoutMs : ms);
}

void RunVoipWorker(VoipTestContext& t) {
  while (t.step != kDone) {
    if (t.terminate_requested() && t.receiver_threads.load() == 0) {
      CloseSockets(t);
      FinishTestTerminated(&t);
      return;
    }
    RunStep(t);
    if (t.step != kStreams) continue;
    // Between the rounds of the streams: wait for the upstream's answers unless it is sending
    // (its own pacing waits then).
    if (t.upstream.state.load() != kVoipStreaming && !DrainSocket(t, false, kVoipWaitSliceMs)) {
      platform::SleepMs(kVoipWaitSliceMs);
    }
  }
  JoinReceiver(t);
}

}  // namespace zorvi::engine
