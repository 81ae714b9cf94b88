/*
 * Runs the route test through the run sequence's hooks. InitTest reads and checks the parameters
 * once and creates the engine test, StartTest hands its handle to a worker thread that starts and
 * polls it, and the status and progress getters read the engine meanwhile. TestComplete sends the
 * results and frees the engine test. For a bidirectional first phase it then aims at the tested
 * address and runs the sequence again.
 */
#include "agent/wrappers/route_wrapper.h"

#include <string_view>
#include <system_error>

#include "agent/engine_error_message.h"
#include "agent/varn_test_instance.h"
#include "agent/wrappers/route_hop_data.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "platform/agent_log.h"
#include "platform/clock.h"

namespace zorvi::agent::wrappers {
namespace {

// The worker's pause between status reads.
constexpr uint32_t kPollMs = 500;
constexpr uint32_t kProgressRefreshMs = 100;
constexpr const char* kInitFailed = "%%010100040001020000Up Route Test Failed To Initialise";
constexpr const char* kProgressDone = "%%010100010401020023100";
constexpr const char* kResultHeader = "%%010100010701020000";

}  // namespace

CRouteTest::CRouteTest(const TestRequest& request) : CVarnTest(request) {}

CRouteTest::~CRouteTest() {
  // Destroying a joinable std::thread terminates the program, so the worker must end here.
  JoinWorker();
}

void CRouteTest::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

int CRouteTest::InitTest(const std::string& sid) {
  // Parsing happens once: the second phase reuses the first phase's values, apart from the target
  // that TestComplete sets.
  if (!parsed_) {
    std::string bad_key;
    if (!ReadRouteParams(message_, engine_server_, &params_, &bad_key)) {
      platform::AgentLog("Invalid test parameter: %s\n", bad_key.c_str());
      SendToPage(EngineErrorMessage(engine::kErrInvalidParameter));
      return engine::kErrInvalidParameter;
    }
    // The traced address may be named by the page ("defaultaddress", "tracelist"): unless it
    // is the host of the (already checked) test server, it meets the page's rule itself (on
    // the allow-list of test servers when there is one, and no more private than the page),
    // or a page could aim the agent's probes anywhere the rule keeps its tests from going.
    const std::string_view server_host =
        std::string_view(engine_server_).substr(0, engine_server_.find(':'));
    if (instance_ != nullptr && params_.address_to_test != server_host &&
        !instance_->TargetAllowed(socket_id_, params_.address_to_test, "Route address")) {
      SendToPage(EngineErrorMessage(engine::kErrInvalidParameter));
      return engine::kErrInvalidParameter;
    }
    parsed_ = true;
  }
  wrapper_status_ = engine::kStatusInitialising;
  engine::LogBeginTest(RouteAuditHeader(params_));
  platform::AgentLog("RouteTestTo: %s\n", params_.target ? params_.target->c_str() : "(null)");
  platform::AgentLog("TestServer: %s\n", engine_server_.c_str());
  platform::AgentLog("clientToServerAddress: %s\n", params_.address_to_test.c_str());
  const std::string target = params_.target.value_or("");
  const int rc = engine::CreateRouteTest(
      test_.Receive(), sid.c_str(), target.c_str(), engine_server_.c_str(), params_.pings_per_hop,
      params_.ping_timeout, params_.node_timeout, params_.null_hops, -1);
  // Only the first phase lets the server trace, and then only when bidirectional or when no trace
  // source was named.
  if (!second_phase_ && rc == engine::kErrNone &&
      (params_.bidirectional == "yes" ||
       (params_.bidirectional == "no" && params_.trace_from.empty()))) {
    engine::SetRouteFromServer(test_.get(), engine_server_.c_str());
  }
  engine::SetRouteProxy(test_.get(), proxy_flag_);
  if (rc != engine::kErrNone) SendToPage(kInitFailed);
  engine::SetRouteTestSpecId(test_.get(), params_.test_spec_id);
  if (params_.group_id != -1) {
    engine::SetRouteTestId(test_.get(), params_.group_id);
    platform::AgentLog("Group ID Set %i\n", params_.group_id);
  }
  return rc;
}

int CRouteTest::StartTest() {
  JoinWorker();
  try {
    // The worker gets the handle by value rather than reading test_, and any earlier worker was
    // joined above, so two never run at once.
    worker_ = std::thread([this, test = test_.get()] { RunWorker(test); });
  } catch (const std::system_error&) {
    platform::AgentLog("Test Start Error\n");
    wrapper_status_ = engine::kStatusFailed;
  }
  return engine::kErrNone;
}

void CRouteTest::RunWorker(engine::TestHandle test) {
  wrapper_status_ = engine::kStatusTesting;
  if (test == nullptr) {
    wrapper_status_ = engine::kStatusFailed;
    return;
  }
  if (engine::StartRouteTest(test, 0) != engine::kErrNone) {
    platform::AgentLog("Test Start Error\n");
    // A final status, or the run sequence would wait for ever.
    wrapper_status_ = engine::kStatusFailed;
    return;
  }
  // Starting at the testing status makes a failed first status read end as failed below.
  int32_t last = engine::kStatusTesting;
  for (;;) {
    int32_t status = 0;
    if (engine::GetRouteTestStatus(test, &status) != engine::kErrNone) break;
    last = status;
    if (status == engine::kStatusTerminated) {
      platform::AgentLog("Error: %s\n", engine::GetTestErrorText(engine::GetRouteTestError(test)));
      break;
    }
    if (status >= engine::kStatusComplete) break;
    platform::SleepMs(kPollMs);
  }
  // Only a final status is kept; leaving the loop through a failed read on a non-final status
  // reports failure.
  wrapper_status_ = engine::IsFinalStatus(last) ? last : engine::kStatusFailed;
}

int CRouteTest::GetProgress() {
  int32_t p = 0;
  return engine::GetRouteTestProgress(test_.get(), &p) == engine::kErrNone ? p : 0;
}

std::string CRouteTest::GetProgressText() {
  const uint32_t now = platform::TimeGetTime();
  // The unsigned subtraction stays correct when the millisecond clock wraps; the first read after
  // progress_read_ is cleared always refreshes.
  if (!progress_read_ || now - progress_read_ms_ >= kProgressRefreshMs) {
    progress_text_ = ResultText();
    progress_read_ms_ = now;
    progress_read_ = true;
  }
  return progress_text_;
}

std::string CRouteTest::ResultText() {
  std::string text = std::string("bi=") + (params_.bidirectional == "no" ? "no" : "yes");
  text += std::string("&dir=") + (second_phase_ ? "to" : "from");
  // In the first phase the target is usually unset, so the page sees the test server, port
  // included.
  text += "&address=" + params_.target.value_or(engine_server_);
  text += "&pph=" + std::to_string(params_.pings_per_hop);
  text += HopDataText(CollectRouteHops(test_.get()));
  return text;
}

void CRouteTest::TestComplete() {
  JoinWorker();
  platform::AgentLog("Route Test Complete\n");
  SendToPage(kProgressDone);
  SendToPage(kResultHeader + ResultText());
  int32_t report_id = -1;
  // The report id and group id are read before test_ is reset below; a refused read gives -1.
  if (engine::GetRouteReportId(test_.get(), &report_id) != engine::kErrNone) report_id = -1;
  std::string audit;
  if (engine::LogGetText(&audit) == engine::kErrNone && !audit.empty()) {
    SendToPage(kAuditHeader + audit);
    platform::AgentLog("Audit Sent\n");
  }
  if (params_.group_id != -1) {
    int32_t fetched = -1;
    // The engine's group id replaces the page's, or -1 if it cannot be read.
    params_.group_id =
        engine::GetRouteTestId(test_.get(), &fetched) == engine::kErrNone ? fetched : -1;
    platform::AgentLog("Group ID Fetched %i\n", params_.group_id);
  }
  const std::string conn_type = ConnType();
  platform::AgentLog("Connection type:n----------------------\n\n %s\n\n", conn_type.c_str());
  ReportIdMessage(report_id, params_.group_id, conn_type);
  test_.Reset();
  progress_read_ = false;
  // second_phase_ is set before RunTest, so the second phase's own TestComplete does not start a
  // third phase; progress_read_ was cleared, so the new phase's text is fresh.
  if (!second_phase_ && params_.bidirectional == "yes") {
    second_phase_ = true;
    params_.target = params_.address_to_test;
    RunTest(sid_);
  }
}

}  // namespace zorvi::agent::wrappers
