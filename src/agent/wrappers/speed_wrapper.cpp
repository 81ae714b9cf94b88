/*
 * Runs a speed test for the page, one direction after the other. InitTest reads and logs the
 * parameters, then creates and configures the download and upload engine tests. StartTest launches
 * RunThread, which runs the chosen directions in order, polls each to a final status and sends its
 * result text to the page. TestComplete joins that thread and sends the collected report. The
 * progress getters read current_ and direction_, which the run thread moves from one direction to
 * the next. RTT samples, route speeds and the band summary carry over from one direction to the
 * next, and the last direction reports their totals.
 */
#include "agent/wrappers/speed_wrapper.h"

#include <algorithm>
#include <cstdio>

#include "agent/engine_error_message.h"
#include "agent/wrappers/speed_band_summary.h"
#include "agent/wrappers/speed_result_text.h"
#include "engine/engine_log.h"
#include "engine/report/speed_report_send.h"
#include "engine/speed/speed_engine.h"
#include "engine/speed/tcp_statistics.h"
#include "platform/agent_log.h"
#include "platform/clock.h"

namespace zorvi::agent::wrappers {
namespace {

// Applies the parameters to one engine test. rtt_before and rtt_after are passed separately
// because the upload test gets no RTT tests before it.
void ConfigureEngineTest(engine::TestHandle h, const SpeedParams& p, int32_t rtt_before,
                         int32_t rtt_after, const std::string& type, bool app, int32_t sessions) {
  engine::SetSpeedBufferSizes(h, EngineBufferSize(p.recv_buffer, p.recv_buffer_given),
                              EngineBufferSize(p.send_buffer, p.send_buffer_given));
  engine::SetSpeedRttTests(h, rtt_before, rtt_after);
  // "socket" selects transport 1, and any other text selects 2.
  engine::SetSpeedTransport(h, type == "socket" ? 1 : 2);
  // In app mode the sessions call gets (0, 0) and the page's count is not passed on.
  if (app) {
    engine::SetSpeedSessions(h, 0, 0);
  } else {
    engine::SetSpeedSessions(h, 1, sessions);
  }
}

}  // namespace

CSpeedTest::CSpeedTest(const TestRequest& request) : CVarnTest(request) {
  SendToPage("Speed test created");
}

CSpeedTest::~CSpeedTest() {
  // A joinable std::thread that is destroyed calls std::terminate, so the run thread is joined
  // here if TestComplete did not already join it.
  if (run_thread_.joinable()) run_thread_.join();
}

int CSpeedTest::InitTest(const std::string& /*sid*/) {
  SendToPage("Test Params: " + message_);
  std::string bad_key;
  // The speed test's default for "numusockets" is "2".
  if (!ReadSpeedParams(message_, "2", &params_, &bad_key)) {
    platform::AgentLog("Invalid test parameter: %s\n", bad_key.c_str());
    SendToPage(EngineErrorMessage(engine::kErrInvalidParameter));
    return engine::kErrInvalidParameter;
  }
  engine::LogBeginTest(SpeedAuditHeader(params_, version_number()));
  const bool app = params_.display_speed == "app";
  // If download creation fails, InitTest returns at once and the upload test is never created.
  if (int rc = engine::CreateSpeedTest(engine::kSpeedDownload, download_.Receive(),
                                       engine_server_.c_str(), params_.test_time, 0);
      rc != engine::kErrNone) {
    SendToPage("%%010100040001020000Downstream Initialisation Failed");
    return rc;
  }
  ConfigureEngineTest(download_.get(), params_, params_.rtt_before, params_.rtt_after_down,
                      params_.down_type, app, params_.down_sessions);
  // In app mode the stored count becomes 1; this is the value "&sktused=" later sends.
  if (app) {
    params_.down_sessions = 1;
  } else {
    SendToPage("NumSessionsDown: " + std::to_string(params_.down_sessions));
  }
  if (int rc = engine::CreateSpeedTest(engine::kSpeedUpload, upload_.Receive(),
                                       engine_server_.c_str(), params_.test_time, 0);
      rc != engine::kErrNone) {
    SendToPage("%%010100040001020000Upstream Initialisation Failed");
    return rc;
  }
  // The upload test gets 0 RTT tests before it; only the download test runs the "before" RTT
  // tests.
  ConfigureEngineTest(upload_.get(), params_, 0, params_.rtt_after_up, params_.up_type, app,
                      params_.up_sessions);
  if (app) {
    params_.up_sessions = 1;
  } else {
    SendToPage("NumSessionsUp: " + std::to_string(params_.up_sessions));
  }
  // current_ points at the download test, so progress calls made before the run thread starts
  // already have a handle.
  current_ = download_.get();
  run_status_ = engine::kStatusInitialising;
  return engine::kErrNone;
}

// kErrNone is returned even when the thread cannot start; the failure reaches the caller through
// run_status_ instead.
int CSpeedTest::StartTest() {
  try {
    // The thread uses this, so the object must outlive it; both TestComplete and the destructor
    // join it.
    run_thread_ = std::thread([this] { RunThread(); });
  } catch (const std::system_error&) {
    std::printf("StartThread failed\n");
    // Without the run thread no engine status will come: end the run sequence as failed.
    run_status_ = engine::kStatusFailed;
  }
  return engine::kErrNone;
}

int CSpeedTest::GetProgress() {
  int32_t p = 0;
  // A getter error reads as 0 progress.
  return engine::GetSpeedTestProgress(current_.load(), &p) == engine::kErrNone ? p : 0;
}

int CSpeedTest::MsToProgressStep() {
  int32_t ms = -1;
  // A getter error reads as -1.
  return engine::WatchSpeedTestProgress(current_.load(), &ms) == engine::kErrNone ? ms : -1;
}

int CSpeedTest::GetCurrentBandwidth() {
  int32_t kbps = -1;
  return engine::GetSpeedCurrentKbps(current_.load(), &kbps) == engine::kErrNone ? kbps : -1;
}

std::string CSpeedTest::GetProgressData() {
  // A one-character string, 'd' or 'u', naming the direction that is running.
  return std::string(1, direction_.load());
}

std::string CSpeedTest::GetProgressText() {
  return "cbw=" + std::to_string(GetCurrentBandwidth()) + "&d=" + GetProgressData();
}

void CSpeedTest::RunThread() {
  // If the report cannot be created, report_ is reset, so FillReport and TestComplete skip all
  // report work.
  if (engine::CreateSpeedReport(report_.Receive()) != engine::kErrNone) report_.Reset();
  run_status_ = engine::kStatusTesting;
  acm_detected_ = false;
  std::vector<std::pair<engine::TestHandle, bool>> directions;
  // Exactly one enabled flag runs that direction alone. Otherwise download runs first, then
  // upload.
  if (params_.do_download && !params_.do_upload) {
    directions = {{download_.get(), false}};
  } else if (params_.do_upload && !params_.do_download) {
    directions = {{upload_.get(), true}};
  } else {
    directions = {{download_.get(), false}, {upload_.get(), true}};
  }
  int32_t last_status = 0;
  for (size_t i = 0; i < directions.size(); ++i) {
    // Only the last direction adds the run-wide RTT and route totals and omits "&init=01".
    const bool last = i + 1 == directions.size();
    RunDirection(directions[i].first, directions[i].second, last, &last_status);
    if (!last) current_ = upload_.get();
  }
  // No engine status at all (no test could start) still has to end the run sequence.
  run_status_ = engine::IsFinalStatus(last_status) ? last_status : engine::kStatusFailed;
}

// Polls every 100 ms until the status is complete or another final status, or until the status
// read fails. A result text is built only on completion. If the start fails, the RTT fields and
// the page messages are still sent.
bool CSpeedTest::RunDirection(engine::TestHandle h, bool upload, bool last, int32_t* last_status) {
  direction_ = upload ? 'u' : 'd';
  current_ = h;
  std::string result;
  if (engine::StartSpeedTest(h, 0) == engine::kErrNone) {
    for (;;) {
      int32_t status = 0;
      if (engine::GetSpeedTestStatus(h, &status) != engine::kErrNone) break;
      *last_status = status;
      if (status == engine::kStatusComplete) {
        result = ResultText(h, upload, last);
        break;
      }
      if (engine::IsFinalStatus(status)) break;
      platform::SleepMs(100);
    }
  }
  // For example, samples {20, -1, 40} give sum 60 over 2 good samples, so the average is 30.
  if (last) {
    // A failed connect (-1) stays in the sample lists but is no time for the average.
    int64_t sum = 0;
    int64_t good = 0;
    for (int32_t v : rtt_samples_) {
      if (v < 0) continue;
      sum += v;
      ++good;
    }
    const int32_t average = good == 0 ? 0 : static_cast<int32_t>(sum / good);
    // The same largest route speed the page got with "&route=".
    const int32_t route = LargestRouteSpeed();
    // The route list is cleared only after the report and the page text have both used its largest
    // value.
    route_speeds_.clear();
    if (report_) engine::SetSpeedReportRtt(report_.get(), rtt_min_, rtt_max_, average, route);
    result += "&rmin=" + std::to_string(rtt_min_) + "&ravg=" + std::to_string(average) +
              "&rmax=" + std::to_string(rtt_max_);
  } else {
    // A direction that is not the last sends the engine's own figures for that direction, as
    // RttText stored them.
    result += "&rmin=" + std::to_string(run_rtt_min_) + "&ravg=" + std::to_string(run_rtt_avg_) +
              "&rmax=" + std::to_string(run_rtt_max_);
  }
  SendToPage("%%010100010401020023100");
  // A direction that is not the last sends "&init=01" and is followed by one more page message.
  SendToPage("%%010100010701020000100" + result + (last ? "" : "&init=01"));
  if (!last) SendToPage("%%010100010101020000");
  return true;
}

std::string CSpeedTest::RttText(engine::TestHandle h) {
  int32_t mn = 0, avg = 0, mx = 0;
  std::vector<int32_t> samples;
  // On failure the run_rtt_* figures and the run-wide lists are left as they were.
  if (engine::GetSpeedRtt(h, &mn, &avg, &mx, &samples) != engine::kErrNone) {
    return "&rmin=error&ravg=error&rmax=error&rnum=error&rsam=error";
  }
  run_rtt_min_ = mn;
  run_rtt_avg_ = avg;
  run_rtt_max_ = mx;
  for (int32_t s : samples) {
    rtt_samples_.push_back(s);
    if (s < 0) continue;  // a failed connect: in the list, not in min or max
    // rtt_min_ of 0 is taken to mean no sample yet, so the first non-negative sample sets both the
    // minimum and the maximum.
    if (rtt_min_ == 0) {
      rtt_min_ = rtt_max_ = s;
    } else if (s < rtt_min_) {
      rtt_min_ = s;
    } else if (s > rtt_max_) {
      rtt_max_ = s;
    }
  }
  // For example, samples {30, -1, 25} from a fresh run give a minimum of 25, a maximum of 30 and
  // "&rsam=30,-1,25". On success only "&rsam=" is returned here; RunDirection adds rmin, ravg and
  // rmax later.
  return "&rsam=" + JoinValues(samples);
}

std::string CSpeedTest::ResultText(engine::TestHandle h, bool upload, bool last) {
  SpeedFigures f;
  std::string text = std::string("&dir=") + (upload ? "u" : "d");
  text += BandwidthText(h, false, &f);
  text += PausesText(h, &f);
  int32_t route = 0;
  // Every direction's route speed is kept, but only the last direction's text carries the largest
  // of them.
  if (engine::GetSpeedRouteSpeed(h, &route) == engine::kErrNone) {
    route_speeds_.push_back(route);
    // The list is emptied when the direction ends, after the report has taken the same value.
    if (last) text += "&route=" + std::to_string(LargestRouteSpeed());
  } else {
    text += "&route=error";
  }
  text += ForcedIdleText(h);
  text += "&auc=0";
  text += ConcurrencyText(h, false);
  text += TypeText(h);
  text += "&sktused=" + std::to_string(upload ? params_.up_sessions : params_.down_sessions);
  int32_t mtu = 0;
  text += MtuText(h, &mtu);
  // acm_detected_ is never cleared during a run, so once download finds an MTU, upload also sends
  // its counters even when it finds no MTU itself.
  if (mtu > 0) acm_detected_ = true;
  if (acm_detected_) text += upload ? UploadCountersText(h) : DownloadCountersText(h);
  text += "&tr=1";
  text += RttText(h);
  std::vector<engine::DataTime> samples;
  const bool have_samples = engine::GetSpeedDataTimes(h, &samples) == engine::kErrNone;
  // Without samples, band_summary_ keeps the previous direction's text, and that text is sent
  // again.
  if (std::optional<std::string> summary =
          BuildSpeedBandSummary(samples.data(), static_cast<int>(samples.size()))) {
    band_summary_ = *summary;
  }
  text += band_summary_;
  // The page gets every sample's time and byte count as two lists of equal length.
  if (have_samples) {
    std::vector<int32_t> times, bytes;
    for (const engine::DataTime& s : samples) {
      times.push_back(s.time);
      bytes.push_back(s.bytes);
    }
    text += "&dtt=" + JoinValues(times) + "&dtb=" + JoinValues(bytes);
  } else {
    text += "&dtt=error&dtb=error";
  }
  FillReport(h, upload, mtu, samples);
  return text;
}

// Returns 0 when no route speed was recorded.
int32_t CSpeedTest::LargestRouteSpeed() const {
  return route_speeds_.empty() ? 0 : *std::max_element(route_speeds_.begin(), route_speeds_.end());
}

void CSpeedTest::FillReport(engine::TestHandle h, bool upload, int32_t mtu,
                            const std::vector<engine::DataTime>& samples) {
  if (!report_) return;
  int32_t kbps = 0, qos = -1, line = 0, mp = -1, ap = -1;
  engine::GetSpeedBandwidth(h, &kbps, &qos);
  engine::GetSpeedPauses(h, &line, &mp, &ap);
  const auto report_samples =
      engine::ToReportSamples(samples.data(), static_cast<int>(samples.size()));
  // The multiplication is done in 64 bits, because any kbps above 2147483 would overflow int32
  // once multiplied by 1000.
  const int64_t bps = static_cast<int64_t>(kbps) * 1000;
  if (upload) {
    engine::SetSpeedReportUpload(report_.get(), bps, line, qos, mp, ap, report_samples.data(),
                                 static_cast<int>(report_samples.size()));
  } else {
    engine::SetSpeedReportDownload(report_.get(), bps, line, qos, mp, ap, report_samples.data(),
                                   static_cast<int>(report_samples.size()));
  }
  int32_t sessions = 0;
  // The session count is kept per direction, for TestComplete to put into the report.
  engine::GetSpeedSessionCount(h, &sessions);
  (upload ? upload_sessions_ : download_sessions_) = sessions;
  if (acm_detected_) ReportTcpStatistics(report_.get(), h, upload, mtu);
}

void CSpeedTest::TestComplete() {
  // The join comes first, so the run thread has stopped writing report_ and the counts before they
  // are read here.
  if (run_thread_.joinable()) run_thread_.join();
  AuditMessage();
  if (!report_) return;
  int group_id = params_.group_id;
  // A group id of -1 means none, and the report's test id is left unset.
  if (group_id != -1) engine::SetSpeedReportTestId(report_.get(), group_id);
  engine::SetSpeedReportTestSpecId(report_.get(), params_.test_spec_id);
  engine::SetSpeedReportServer(report_.get(), engine_server_.c_str());
  engine::SetSpeedReportSessions(report_.get(), download_sessions_, upload_sessions_);
  engine::SetSpeedReportProxy(report_.get(), proxy_flag_);
  int32_t report_id = -1;
  // A run where an MTU was detected sends the quality report; any other run sends the plain speed
  // report.
  const int rc = acm_detected_
                     ? engine::SendQualityTestReport(report_.get(), engine_server_.c_str(),
                                                     sid_.c_str(), &report_id)
                     : engine::SendSpeedTestReport(report_.get(), engine_server_.c_str(),
                                                   sid_.c_str(), &report_id);
  // On a failed send, report_id is -1, whatever the call left in it.
  if (rc != engine::kErrNone) report_id = -1;
  if (group_id != -1) {
    int32_t fetched = -1;
    // After sending, the group id is read back from the report; -1 if that read fails.
    group_id =
        engine::GetSpeedReportTestId(report_.get(), &fetched) == engine::kErrNone ? fetched : -1;
  }
  ReportIdMessage(report_id, group_id, ConnType());
  // The report is released, so a second TestComplete call returns right after the audit message.
  report_.Reset();
}

}  // namespace zorvi::agent::wrappers
