/*
 * Runs one downstream engine speed test and turns its figures into the page's result text and a
 * speed report. InitTest reads the speed parameters and configures the engine test. StartTest
 * launches RunThread, which starts the test, polls it every 100 ms and sends the result,
 * publishing its end in run_status_ only after that message. ResultText also fills the report and
 * sets acm_detected_ when an MTU is found, which later decides how TestComplete submits the
 * report.
 */
#include "agent/wrappers/efficiency_wrapper.h"

#include <cstdio>
#include <vector>

#include "agent/engine_error_message.h"
#include "agent/wrappers/speed_result_text.h"
#include "engine/engine_log.h"
#include "engine/report/speed_report_send.h"
#include "engine/speed/speed_engine.h"
#include "engine/speed/tcp_statistics.h"
#include "platform/agent_log.h"
#include "platform/clock.h"

namespace zorvi::agent::wrappers {
CEfficiencyTest::CEfficiencyTest(const TestRequest& request) : CVarnTest(request) {
  SendToPage("Speed test created");
}

CEfficiencyTest::~CEfficiencyTest() {
  // Joins without ending the engine test, so destruction waits until RunThread's poll loop ends.
  if (run_thread_.joinable()) run_thread_.join();
}

int CEfficiencyTest::InitTest(const std::string& /*sid*/) {
  platform::AgentLog("Efficiency Test Init\n");
  std::string bad_key;
  if (!ReadSpeedParams(message_, "1", &params_, &bad_key)) {
    platform::AgentLog("Invalid test parameter: %s\n", bad_key.c_str());
    SendToPage(EngineErrorMessage(engine::kErrInvalidParameter));
    return engine::kErrInvalidParameter;
  }
  run_status_ = engine::kStatusInitialising;
  platform::AgentLog("Test Duration set as %i\n", params_.test_time);
  engine::LogBeginTest(SpeedAuditHeader(params_, version_number()));
  platform::AgentLog("Test Server: %s\n", engine_server_.c_str());
  if (int rc = engine::CreateSpeedTest(engine::kSpeedDownload, test_.Receive(),
                                       engine_server_.c_str(), params_.test_time, -1);
      rc != engine::kErrNone) {
    SendToPage("%%010100040001020000Downstream Initialisation Failed");
    return rc;
  }
  engine::SetSpeedBufferSizes(test_.get(),
                              EngineBufferSize(params_.recv_buffer, params_.recv_buffer_given),
                              EngineBufferSize(params_.send_buffer, params_.send_buffer_given));
  engine::SetSpeedRttTests(test_.get(), params_.rtt_before, params_.rtt_after_down);
  // Any down_type other than "socket" selects transport 2.
  engine::SetSpeedTransport(test_.get(), params_.down_type == "socket" ? 1 : 2);
  engine::SetSpeedSessions(test_.get(), 1, params_.down_sessions);
  return engine::kErrNone;
}

int CEfficiencyTest::StartTest() {
  try {
    // StartTest always answers kErrNone; a thread that cannot start shows only as kStatusFailed in
    // run_status_.
    run_thread_ = std::thread([this] { RunThread(); });
  } catch (const std::system_error&) {
    std::printf("StartThread failed\n");
    run_status_ = engine::kStatusFailed;
  }
  return engine::kErrNone;
}

int CEfficiencyTest::GetProgress() {
  int32_t p = 0;
  return engine::GetSpeedTestProgress(test_.get(), &p) == engine::kErrNone ? p : 0;
}

int CEfficiencyTest::MsToProgressStep() {
  int32_t ms = -1;
  // Answers -1 when the engine cannot give the time to the next progress step.
  return engine::WatchSpeedTestProgress(test_.get(), &ms) == engine::kErrNone ? ms : -1;
}

int CEfficiencyTest::GetCurrentBandwidth() {
  int32_t kbps = -1;
  return engine::GetSpeedCurrentKbps(test_.get(), &kbps) == engine::kErrNone ? kbps : -1;
}

std::string CEfficiencyTest::GetProgressText() {
  return "cbw=" + std::to_string(GetCurrentBandwidth());
}

void CEfficiencyTest::RunThread() {
  platform::AgentLog("Efficiency Test Thread\n");
  // Set before the report is created, so the run sequence sees testing for the whole run.
  run_status_ = engine::kStatusTesting;
  if (engine::CreateSpeedReport(report_.Receive()) != engine::kErrNone) report_.Reset();
  int32_t last_status = 0;
  std::string result;
  if (engine::StartSpeedTest(test_.get(), 0) == engine::kErrNone) {
    // Stops on a failed status read, on completion, or on any other final status. Only completion
    // produces result text.
    for (;;) {
      int32_t status = 0;
      if (engine::GetSpeedTestStatus(test_.get(), &status) != engine::kErrNone) break;
      last_status = status;
      if (status == engine::kStatusComplete) {
        result = ResultText();
        break;
      }
      if (engine::IsFinalStatus(status)) break;
      platform::SleepMs(100);
    }
  }
  // The result header is sent in every case, with no fields when the test did not complete.
  // run_status_ changes after it, so the run sequence never sees an end before this message.
  SendToPage("%%010100010701020000100" + result);
  // Any last status that is not final becomes kStatusFailed.
  run_status_ = engine::IsFinalStatus(last_status) ? last_status : engine::kStatusFailed;
}

std::string CEfficiencyTest::ResultText() {
  SpeedFigures f;
  std::string text = BandwidthText(test_.get(), true, &f);
  text += PausesText(test_.get(), &f);
  int32_t route = 0;
  const bool have_route = engine::GetSpeedRouteSpeed(test_.get(), &route) == engine::kErrNone;
  text += have_route ? "&route=" + std::to_string(route) : std::string("&route=error");
  text += ForcedIdleText(test_.get());
  // Line speed over achieved rate; with nothing achieved there is no ratio to give.
  text += "&auc=";
  // This is an unsigned integer division, so 24000 over 9000 gives 2.
  text += f.have_bandwidth && f.have_pauses && f.kbps > 0
              ? std::to_string(static_cast<uint32_t>(f.line_kbps) / static_cast<uint32_t>(f.kbps))
              : std::string("error");
  text += ConcurrencyText(test_.get(), true);
  text += TypeText(test_.get());
  int32_t mtu = 0;
  text += MtuText(test_.get(), &mtu);
  // Any positive MTU marks ACM as detected. That selects the TCP statistics below and the
  // quality-report send in TestComplete.
  if (mtu > 0) acm_detected_ = true;
  text += "&tr=1";
  int32_t mn = 0, avg = 0, mx = 0;
  std::vector<int32_t> samples;
  const bool have_rtt =
      engine::GetSpeedRtt(test_.get(), &mn, &avg, &mx, &samples) == engine::kErrNone;
  if (have_rtt) {
    text += "&rmin=" + std::to_string(mn) + "&ravg=" + std::to_string(avg) +
            "&rmax=" + std::to_string(mx) + "&rnum=" + std::to_string(samples.size()) +
            "&rsam=" + JoinValues(samples);
  } else {
    text += "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
  }

  if (report_) {
    // The report takes min, max, average in that order. If the RTT or route read failed, their
    // zero initial values are passed.
    engine::SetSpeedReportRtt(report_.get(), mn, mx, avg, route);
    std::vector<engine::DataTime> times;
    engine::GetSpeedDataTimes(test_.get(), &times);
    const auto report_samples =
        engine::ToReportSamples(times.data(), static_cast<int>(times.size()));
    // The achieved rate goes to the report multiplied by 1000 in 64 bits, so 8000 becomes 8000000.
    engine::SetSpeedReportDownload(report_.get(), static_cast<int64_t>(f.kbps) * 1000, f.line_kbps,
                                   f.qos, f.max_pause, f.average_pause, report_samples.data(),
                                   static_cast<int>(report_samples.size()));
    int32_t sessions = 0;
    engine::GetSpeedSessionCount(test_.get(), &sessions);
    // sessions_ is written only when a report exists, which is the only case in which TestComplete
    // reads it.
    sessions_ = sessions;
    if (acm_detected_) ReportTcpStatistics(report_.get(), test_.get(), false, mtu);
  }
  return text;
}

void CEfficiencyTest::TestComplete() {
  // Joined first so RunThread no longer writes report_, sessions_ or acm_detected_.
  if (run_thread_.joinable()) run_thread_.join();
  int32_t used = 0;
  const int32_t tot = engine::GetSpeedHttpUsed(test_.get(), &used) == engine::kErrNone ? used : -1;
  // Any final_report value other than "no" sends fixed -1 audit and report id messages with the
  // HTTP total, and discards the report unsent.
  if (params_.final_report != "no") {
    SendToPage("%%010100015001020000&ad=-1");
    SendToPage("%%030100012001020000&repid=-1&tot=" + std::to_string(tot));
    report_.Reset();
    return;
  }
  AuditMessage();
  // Without a report, the audit still goes out but no report id message follows.
  if (!report_) return;
  int group_id = params_.group_id;
  if (group_id != -1) {
    engine::SetSpeedReportTestId(report_.get(), group_id);
    platform::AgentLog("Group ID Set %i\n", group_id);
  }
  engine::SetSpeedReportTestSpecId(report_.get(), params_.test_spec_id);
  engine::SetSpeedReportServer(report_.get(), engine_server_.c_str());
  engine::SetSpeedReportSessions(report_.get(), sessions_, 0);
  engine::SetSpeedReportProxy(report_.get(), proxy_flag_);
  int32_t report_id = -1;
  int rc;
  if (acm_detected_) {
    platform::AgentLog(
        "ACM has been detected and SendQualityTestReport has been used to submit report\n");
    rc = engine::SendQualityTestReport(report_.get(), engine_server_.c_str(), sid_.c_str(),
                                       &report_id);
  } else {
    platform::AgentLog(
        "ACM has NOT been detected and SendSpeedTestReport has been used to submit report\n");
    rc = engine::SendSpeedTestReport(report_.get(), engine_server_.c_str(), sid_.c_str(),
                                     &report_id);
  }
  // A failed send reaches the page as report id -1.
  if (rc != engine::kErrNone) report_id = -1;
  // A given group id is read back from the report after sending, or becomes -1 if that read fails.
  // The result chooses which of the two report id messages is sent.
  if (group_id != -1) {
    int32_t fetched = -1;
    group_id =
        engine::GetSpeedReportTestId(report_.get(), &fetched) == engine::kErrNone ? fetched : -1;
  }
  if (group_id == -1) {
    SendToPage("%%030100012001020000&repid=" + std::to_string(report_id) +
               "&tot=" + std::to_string(tot));
  } else {
    platform::AgentLog("Group ID Fetched %i\n", group_id);
    SendToPage("%%030100012001020000repid=" + std::to_string(report_id) +
               "&gid=" + std::to_string(group_id) + "&tot=" + std::to_string(tot));
  }
  report_.Reset();
}

}  // namespace zorvi::agent::wrappers
