/*
 * Runs the engine capacity test per direction on a thread of its own while the run sequence polls
 * from its thread. InitTest creates and configures both engine tests. StartTest launches
 * RunDirections, which blocks on gate_open_ until the first GetStatus or GetProgress call opens
 * it, then calls RunDirection and DirectionComplete for each chosen direction. The threads share
 * current_, direction_letter_, last_cycle_count_ and status_ as atomics. TestComplete reads
 * result_text_, report_ and report_id_ only after it has joined the thread.
 */
#include "agent/wrappers/capacity_wrapper.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "agent/engine_error_message.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "platform/agent_log.h"
#include "platform/clock.h"

namespace zorvi::agent::wrappers {
namespace {

constexpr const char* kDirectionHeader = "%%010100010401020025tt=cpd=";
constexpr const char* kFinishedHeader = "%%010100010701020000100";
constexpr const char* kNextStart = "%%010100010101020000";
constexpr uint32_t kPollMs = 100;

// Builds a direction's result fields from the engine and writes "error" for any value whose call
// fails. qos is divided by 10 with integer truncation, so 987 is sent as 98.
std::string ResultText(engine::TestHandle h, bool upstream) {
  std::string text = std::string("&dir=") + (upstream ? "up" : "down");
  int32_t kbps = 0, qos = 0;
  if (engine::GetCapacityTestResults(h, &kbps, &qos, nullptr, nullptr) == engine::kErrNone) {
    text += "&bw=" + std::to_string(kbps) + "&qos=" + std::to_string(qos / 10);
  } else {
    text += "&bw=error&qos=error";
  }
  int32_t pps = 0;
  text += engine::GetCapacityTestPacketRate(h, &pps) == engine::kErrNone
              ? "&pps=" + std::to_string(pps)
              : std::string("&pps=error");
  int32_t size = 0;
  text += engine::GetCapacityTestPacketSize(h, &size) == engine::kErrNone
              ? "&fps=" + std::to_string(size)
              : std::string("&fps=error");
  return text;
}

}  // namespace

CCapacityTest::CCapacityTest(const TestRequest& request) : CVarnTest(request) {
  SendToPage("Cap test created");
}

CCapacityTest::~CCapacityTest() {
  // The capacity thread may still wait on an engine test (the run sequence ended early): end
  // the tests, let the thread go and join it before the handles it uses are destroyed.
  if (thread_.joinable()) {
    // stopping_ is set before the gate opens, so a thread still waiting in RunDirections sees it
    // on waking and returns without sending anything. The tests are ended before the join because
    // RunDirection keeps polling until the engine status moves past testing.
    stopping_ = true;
    OpenGate();
    if (down_) engine::TerminateCapacityTest(down_.get());
    if (up_) engine::TerminateCapacityTest(up_.get());
    JoinThread();
  }
  if (down_) {
    down_.Reset();
    SendToPage("Down Handle Deleted");
  }
  if (up_) {
    up_.Reset();
    SendToPage("Upstream Handle Deleted");
  }
}

int CCapacityTest::InitTest(const std::string& /*sid*/) {
  SendToPage("Test Init Entered");
  // The audit header goes to the engine log before the parameters are checked, so a refused
  // request still writes it.
  engine::LogBeginTest(CapacityAuditHeader(version_number()));
  std::string bad_key;
  if (!ReadCapacityParams(message_, &params_, &bad_key)) {
    platform::AgentLog("Invalid test parameter: %s\n", bad_key.c_str());
    SendToPage(EngineErrorMessage(engine::kErrInvalidParameter));
    return engine::kErrInvalidParameter;
  }
  // From here the run sequence sees initialising until the capacity thread sets testing.
  status_ = engine::kStatusInitialising;
  const struct {
    OwnedCapacityTest* test;
    int direction;
    int32_t initial_kbps;
    int32_t max_rate;
  } tests[] = {{&down_, 0, params_.initial_down_kbps, params_.max_down_rate},
               {&up_, 1, params_.initial_up_kbps, params_.max_up_rate}};
  // Down is created before up. If up fails, down_ stays created and is released later through its
  // OwnedHandle.
  for (const auto& t : tests) {
    if (const int rc =
            engine::CreateCapacityTest(t.direction, t.test->Receive(), engine_server_.c_str(),
                                       params_.packet_size, t.initial_kbps, 0, 0, -1);
        rc != engine::kErrNone) {
      // The run sequence stays silent after a failed start: the page hears it from here.
      SendToPage(EngineErrorMessage(rc));
      return rc;
    }
    // Both directions share the loss thresholds and differ only in start rate and maximum rate.
    engine::SetCapacityTestThresholds(t.test->get(), params_.confirmations, params_.loss_wait_ms,
                                      params_.significant_loss, params_.no_loss);
    engine::SetCapacityTestMaxDataRate(t.test->get(), t.max_rate);
  }
  return engine::kErrNone;
}

int CCapacityTest::StartTest() {
  try {
    // StartTest always answers kErrNone; a thread that could not start shows only through status_.
    thread_ = std::thread([this] { RunDirections(); });
  } catch (const std::system_error&) {
    std::printf("StartThread failed\n");
    // Without the capacity thread no engine status will come: end the run sequence as failed.
    status_ = engine::kStatusFailed;
  }
  return engine::kErrNone;
}

// Wakes a thread blocked in gate_open_.wait; opening again has no further effect.
void CCapacityTest::OpenGate() {
  gate_open_.store(true);
  gate_open_.notify_all();
}

void CCapacityTest::JoinThread() {
  if (thread_.joinable()) thread_.join();
}

int CCapacityTest::GetStatus() {
  // Every status poll opens the gate, so the capacity thread sends its first message only after
  // the run sequence has begun polling.
  OpenGate();
  return status_.load();
}

int CCapacityTest::GetProgress() {
  OpenGate();
  int32_t percent = 0;
  const engine::TestHandle h = current_.load();
  // Answers -1 until the capacity thread has published a handle in current_, and also when the
  // engine cannot give progress.
  if (h == nullptr || engine::GetCapacityTestProgress(h, &percent) != engine::kErrNone) return -1;
  return percent;
}

int CCapacityTest::GetCurrentBandwidth() {
  int32_t kbps = -1;
  const engine::TestHandle h = current_.load();
  if (h == nullptr || engine::GetCapacityTestBandwidth(h, &kbps) != engine::kErrNone) return -1;
  return kbps;
}

std::string CCapacityTest::GetProgressFields() {
  const engine::TestHandle h = current_.load();
  int32_t count = 0;
  if (h == nullptr || engine::GetCapacityTestCycleCount(h, &count) != engine::kErrNone) return "";
  // Fields come only for a cycle count not seen before, so each finished cycle is sent once. The
  // newest cycle sits at index count - 1: count 3 reads cycle 2.
  if (count == last_cycle_count_.load()) return "";
  last_cycle_count_ = count;
  int64_t attempted = 0, measured = 0;
  int32_t loss = 0;
  if (engine::GetCapacityTestCycle(h, count - 1, &attempted, &measured, &loss) !=
      engine::kErrNone) {
    return "";
  }
  return CapacityCycleFields(count, attempted, measured, loss, params_.packet_size);
}

std::string CCapacityTest::GetProgressData() {
  // One letter, d or u, for the direction RunDirection last set.
  return std::string(1, direction_letter_.load());
}

std::string CCapacityTest::GetProgressText() {
  // For example "cbw=5000&tc=3&...&d=d". The cycle fields are empty when no new cycle has finished
  // since the last poll.
  return "cbw=" + std::to_string(GetCurrentBandwidth()) + GetProgressFields() +
         "&d=" + GetProgressData();
}

void CCapacityTest::RunDirections() {
  // Blocks while gate_open_ is false.
  gate_open_.wait(false);
  if (stopping_.load()) return;
  SendToPage("Cap Test Thread");
  status_ = engine::kStatusTesting;
  // -1 differs from any cycle count the engine reports, so the first cycle's fields are sent.
  last_cycle_count_ = -1;
  report_id_ = 0;
  // current_ points at the down test before any direction runs, so progress polls have a handle
  // from the start.
  current_ = down_.get();
  // Without a report the directions still run and send their result text; only the report filling
  // and posting are skipped.
  if (engine::CreateCapacityReport(report_.Receive()) != engine::kErrNone) report_.Reset();

  std::vector<bool> runs;  // upstream?
  // Asking for neither direction runs both, the same as asking for both. Download always runs
  // first.
  if (params_.do_download && !params_.do_upload) {
    runs = {false};
  } else if (params_.do_upload && !params_.do_download) {
    runs = {true};
  } else {
    runs = {false, true};
  }
  int32_t last_status = 0;
  for (size_t i = 0; i < runs.size() && !stopping_.load(); ++i) {
    const bool upstream = runs[i];
    last_status = RunDirection(upstream ? up_.get() : down_.get(), upstream);
    // more_to_come_ is true for every direction but the last.
    more_to_come_ = i + 1 < runs.size();
    if (more_to_come_) {
      SendToPage(kFinishedHeader + result_text_ + "&init=01");
      SendToPage(kNextStart);
    } else {
      SendToPage(kFinishedHeader + result_text_);
    }
  }
  // Only now may the run sequence see an end: the last direction's status, or a failure when
  // no direction reached an end of its own (the run sequence would otherwise wait for ever).
  status_ = engine::IsFinalStatus(last_status) ? last_status : engine::kStatusFailed;
}

int32_t CCapacityTest::RunDirection(engine::TestHandle handle, bool upstream) {
  // direction_letter_ and current_ switch before the announcement, so polls after it report the
  // new direction.
  direction_letter_ = upstream ? 'u' : 'd';
  current_ = handle;
  platform::AgentLog(upstream ? "Direction set to Up\n" : "Direction set to Down\n");
  SendToPage(std::string(kDirectionHeader) + (upstream ? "up" : "down"));
  // Answers 0 without polling when there is no handle or the engine refuses to start.
  if (handle == nullptr || engine::StartCapacityTest(handle, 0) != engine::kErrNone) return 0;
  int32_t status = 0;
  // Polls every kPollMs while the status is at or below testing. A failed status read also ends
  // the loop, keeping the last value read.
  while (engine::GetCapacityTestStatus(handle, &status) == engine::kErrNone &&
         status <= engine::kStatusTesting) {
    platform::SleepMs(kPollMs);
  }
  // Only a completed direction produces result text and report data; any other end leaves
  // result_text_ as it was.
  if (status == engine::kStatusComplete) DirectionComplete(handle, upstream);
  return status;
}

void CCapacityTest::DirectionComplete(engine::TestHandle h, bool upstream) {
  platform::AgentLog("Test Comp Cap CC \n");
  result_text_ = ResultText(h, upstream);
  int32_t record_count = 0;
  const engine::PacketRecord* records = nullptr;
  // A failed record read is treated as no records.
  if (engine::GetCapacityTestPacketRecords(h, &record_count, &records) != engine::kErrNone) {
    record_count = 0;
    records = nullptr;
  }
  std::vector<int64_t> attempted, achieved;
  std::vector<int32_t> loss;
  int32_t cycles = 0;
  engine::GetCapacityTestCycles(h, &attempted, &achieved, &loss, &cycles);
  for (int32_t i = 0; i < cycles; ++i) {
    platform::AgentLog("Target BW: %i\n", static_cast<int>(attempted[static_cast<size_t>(i)]));
    platform::AgentLog("Ach BW: %i\n", static_cast<int>(achieved[static_cast<size_t>(i)]));
    platform::AgentLog("Loss: %i\n", loss[static_cast<size_t>(i)]);
  }
  // Without a report, the direction ends with only its result text and log lines.
  if (!report_) return;
  int32_t kbps = 0, qos = -1, r1 = -1, r2 = -1, pps = 0, size = 0;
  engine::GetCapacityTestResults(h, &kbps, &qos, &r1, &r2);
  engine::GetCapacityTestPacketRate(h, &pps);
  engine::GetCapacityTestPacketSize(h, &size);
  // The numbering 0 for down and 1 for up matches the directions the tests were created with in
  // InitTest.
  const int direction = upstream ? 1 : 0;
  if (upstream) {
    platform::AgentLog("Upstream Results sent to server");
    engine::SetCapacityReportUpstream(report_.get(), kbps, qos, r1, r2, pps, size, records,
                                      record_count);
  } else {
    platform::AgentLog("Downstream Results sent to server");
    engine::SetCapacityReportDownstream(report_.get(), kbps, qos, r1, r2, pps, size, records,
                                        record_count);
  }
  engine::SetCapacityReportCycles(report_.get(), direction, attempted.data(), achieved.data(),
                                  loss.data(), cycles);
  engine::SetCapacityReportMaxBandwidth(report_.get(), direction,
                                        upstream ? params_.max_up_rate : params_.max_down_rate);
}

void CCapacityTest::TestComplete() {
  // Joining first means the capacity thread is done with report_, result_text_ and report_id_
  // before they are read here.
  JoinThread();
  int32_t group_id = params_.group_id;
  if (report_) {
    engine::CapacityReport* report = report_.get();
    // A group id of -1 means none, so it is neither set nor read back.
    if (group_id != -1) {
      engine::SetCapacityReportGroupId(report, group_id);
      platform::AgentLog("Group ID Set %i\n", group_id);
    }
    engine::SetCapacityReportProxy(report, proxy_flag_);
    engine::SetCapacityReportTestSpecId(report, params_.test_spec_id);
    engine::SetCapacityReportServer(report, engine_server_.c_str());
    if (engine::SendCapacityReport(report, engine_server_.c_str(), sid_.c_str(), &report_id_) !=
        engine::kErrNone) {
      // A failed send reaches the page as report id -1.
      report_id_ = -1;
    }
    if (group_id != -1) {
      // After the send, the group id is read back from the report, or becomes -1 if it cannot be.
      if (engine::GetCapacityReportGroupId(report, &group_id) != engine::kErrNone) group_id = -1;
      platform::AgentLog("Group ID Fetched %i\n", group_id);
    }
  }
  // The report is released before the page messages go out.
  report_.Reset();
  AuditMessage();
  ReportIdMessage(report_id_, group_id, ConnType());
}

}  // namespace zorvi::agent::wrappers
