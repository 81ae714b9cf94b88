#include "agent/run_sequence.h"

#include <algorithm>
#include <system_error>

#include "agent/agent_state.h"
#include "agent/conn_type.h"
#include "agent/engine_error_message.h"
#include "agent/page_message.h"
#include "agent/varn_test_instance.h"
#include "base/utf8.h"
#include "engine/change_notifier.h"
#include "engine/connection_type.h"
#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "platform/agent_log.h"
#include "platform/clock.h"

namespace zorvi::agent {

CVarnTest::CVarnTest(const TestRequest& request)
    : engine_server_(kDefaultTestServer),
      proxy_flag_(request.proxy_flag),
      socket_id_(request.socket_id),
      message_(request.message),
      instance_(request.instance),
      version_number_(request.version_number),
      requested_sid_(request.sid),
      requested_server_(request.test_server) {}

CVarnTest::~CVarnTest() {
  if (probe_.joinable()) probe_.join();
}

std::string CVarnTest::FormatPercent(int n) {
  return PadNumber(n, kPercentWidth);
}

void CVarnTest::SendToPage(const std::string& text) {
  if (instance_ != nullptr) instance_->SendMessage(socket_id_, text);
}

void CVarnTest::Run() {
  sid_ = requested_sid_;
  if (!requested_server_.empty()) test_server_ = requested_server_;
  try {
    probe_ = std::thread(InterfaceTypeProbe, test_server_);
  } catch (const std::system_error&) {
    // The interface type only labels the report; the test runs without it.
    platform::AgentLog("StartThread failed\n");
  }
  engine::SetConfigDirectory(nullptr);
  engine::LogInit(32000);
  engine::LogStart(0, "Varnaquil Remote Agent\n", nullptr);
  RunTest(sid_);
}

void CVarnTest::SendProgress(int progress, std::string* last_text, int64_t* second_mark) {
  std::string text = FormatPercent(progress) + GetProgressText();
  const int64_t now = platform::NowSeconds();
  if (text != *last_text) {
    *last_text = text;
    // A fresh text restarts the one-second repeat, so a steady value is repeated about once a
    // second after it was first sent, not at once.
    *second_mark = now;
    SendToPage(kProgressHeader + text);
  } else if (now - *second_mark >= 1) {
    SendToPage(kProgressHeader + text);
    *second_mark = now;
  }
}

uint32_t NotifiedRoundWaitMs(int status, uint32_t ms_to_repeat) {
  switch (status) {
    case engine::kStatusInitialising:
    case engine::kStatusConnecting:
    case engine::kStatusWaitingForServer:
    case engine::kStatusSendingReport:
      return kRoundMs;
    case engine::kStatusTesting:
      return std::min(ms_to_repeat, kLongestNotifiedWaitMs);
    default:
      return kLongestNotifiedWaitMs;
  }
}

void CVarnTest::WaitForNextRound(int status, uint64_t seen, int64_t second_mark) {
  if (!NotifiesChanges()) {
    platform::SleepMs(kRoundMs);
    return;
  }
  // The seconds clock is read after the time to its turn: a second that turns between the two
  // reads then shows as a repeat due now, never as a wait of a whole second more.
  const uint32_t to_turn = platform::MsToNextSecond();
  const uint32_t to_repeat = platform::NowSeconds() != second_mark ? 0 : to_turn;
  uint32_t wait = NotifiedRoundWaitMs(status, to_repeat);
  if (status == engine::kStatusTesting) {
    // A step reached already is read at once; one that time brings no sooner than the tick,
    // so that a clock a hair behind the estimate costs a few rounds, not a spin.
    if (const int step = MsToProgressStep(); step == 0) {
      wait = 0;
    } else if (step > 0) {
      wait = std::min(wait, std::max(static_cast<uint32_t>(step), kRoundMs));
    }
  }
  engine::TestChanges().WaitForChange(seen, static_cast<int>(wait));
}

int CVarnTest::RunTest(const std::string& sid) {
  std::string last_text;
  int64_t second_mark = platform::NowSeconds();
  engine_server_ = test_server_;
  if (int r = InitTest(sid); r != 0) return r;
  if (int r = StartTest(); r != 0) return r;
  SendToPage(kStartHeader + GetStartText());
  for (;;) {
    // Taken before the reads: a change written from here on ends the round's wait at once.
    const uint64_t seen = engine::TestChanges().Sequence();
    const int progress = GetProgress();
    const std::string error_text = engine::GetTestErrorText(engine::GetLastTestError());
    const int status = GetStatus();
    switch (status) {
      case 0:
        SetCurrentStepCode("00");
        platform::AgentLog("Test Invalid. Error: %s\n", error_text.c_str());
        return 0;
      case engine::kStatusInitialising:
        SendToPage(kStatusInitialisingMsg);
        break;
      case engine::kStatusConnecting:
        SendToPage(kStatusConnectingMsg);
        break;
      case engine::kStatusWaitingForServer:
        SendToPage(kStatusWaitingMsg);
        break;
      case engine::kStatusTesting:
        SetCurrentStepCode("04");
        SendProgress(progress, &last_text, &second_mark);
        break;
      case engine::kStatusProcessing:
        break;
      case engine::kStatusSendingReport:
        SetCurrentStepCode("06");
        SendToPage(kProgressHeader + FormatPercent(95));
        break;
      case engine::kStatusComplete:
        SetCurrentStepCode("07");
        TestComplete();
        return 0;
      case engine::kStatusFailed:
        SetCurrentStepCode("08");
        platform::AgentLog("Test Failed. Error: %s\n", error_text.c_str());
        SendToPage(EngineErrorMessage(engine::GetLastTestError()));
        TestComplete();
        return 0;
      case engine::kStatusTerminated:
        SetCurrentStepCode("09");
        platform::AgentLog("Test Terminated. Error: %s\n", error_text.c_str());
        return 0;
      default:
        break;
    }
    WaitForNextRound(status, seen, second_mark);
  }
}

void CVarnTest::AuditMessage() {
  std::string text;
  // The log quotes server answers, which need not be UTF-8; a text frame must be.
  if (engine::LogGetText(&text) == 0 && !text.empty()) {
    SendToPage(kAuditHeader + ToValidUtf8(text));
  }
}

std::string CVarnTest::ConnType() const {
  return ConnTypeText(engine::GetConnectionType());
}

void CVarnTest::ReportIdMessage(int report_id, int group_id, const std::string& conn_type,
                                const char* lead) {
  if (group_id != -1) {
    SendToPage(std::string(kReportIdHeader) + "repid=" + std::to_string(report_id) +
               "&gid=" + std::to_string(group_id) + "&ct=" + conn_type +
               "&pxy=" + (proxy_flag_ != 0 ? "1" : "0"));
  } else {
    SendToPage(std::string("%%") + lead + "0100012001020000&repid=" + std::to_string(report_id));
  }
}

}  // namespace zorvi::agent
