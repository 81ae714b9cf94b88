/*
 * Runs one engine VoIP test for a page request and reports its results to the page. The
 * constructor sets default parameters, and InitTest replaces them with the page's own. InitTest
 * then creates the engine test in test_ and applies the optional settings. StartTest, GetProgress
 * and GetStatus all act on test_, so they need InitTest to have succeeded first. TestComplete
 * sends, in order, the final progress and step messages, the results, the audit text and the
 * report id.
 */
#include "agent/wrappers/voip_wrapper.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "agent/engine_error_message.h"
#include "agent/wrappers/voip_result_text.h"
#include "engine/engine_log.h"
#include "platform/agent_log.h"

namespace zorvi::agent::wrappers {

CVoIPTest::CVoIPTest(const TestRequest& request) : CVarnTest(request) {
  // The defaults a page without parameters gets; InitTest reads the page's.
  params_.bytes_per_packet = 160;
  params_.seconds = 10;
  params_.packets_per_second = 50;
  params_.discard_ms = 50;
  params_.lines = 1;
  params_.dscp = 0;
  params_.do_register = params_.do_invite = params_.do_bye = true;
  params_.do_alg = false;
  params_.rtt_tests = 5;
  params_.sip_udp = false;
  params_.group_id = 0;
  params_.rfc_jitter = false;
}

CVoIPTest::~CVoIPTest() = default;

// The parameters are read into a local first, so a failed read leaves params_ at its defaults. No
// engine test is created, and the page gets the error message.
int CVoIPTest::InitTest(const std::string& sid) {
  std::string bad_key;
  VoipParams p;
  if (!ReadVoipParams(message_, &p, &bad_key)) {
    platform::AgentLog("Invalid test parameter: %s\n", bad_key.c_str());
    SendToPage(EngineErrorMessage(engine::kErrInvalidParameter));
    return engine::kErrInvalidParameter;
  }
  // Copied only once the whole read has succeeded.
  params_ = p;
  platform::AgentLog("Value of DscpBits: %i\n", params_.dscp);
  params_.dscp = 0;
  // The audit log is begun before the test is created. TestComplete reads its text back with
  // LogGetText and posts it.
  engine::LogBeginTest(VoipAuditHeader(params_.lines, version_number()));
  const int rc = engine::CreateVoipTest(
      // The report goes to the test server itself.
      test_.Receive(), sid.c_str(), engine_server_.c_str(), engine_server_.c_str(),
      params_.bytes_per_packet, params_.seconds, params_.packets_per_second, params_.discard_ms,
      params_.lines, params_.dscp, params_.do_register ? 1 : 0, params_.do_invite ? 1 : 0,
      params_.do_bye ? 1 : 0, -1);
  if (rc != engine::kErrNone) {
    // Nothing else tells the page why no test runs.
    SendToPage(EngineErrorMessage(rc));
    return rc;
  }
  // These settings need the created test's handle, so they run only after CreateVoipTest has
  // returned kErrNone.
  engine::SetVoipTestRttCount(test_.get(), params_.rtt_tests);
  engine::SetVoipTestJitterMode(test_.get(), params_.rfc_jitter ? 1 : 0);
  engine::SetVoipTestSipOptions(test_.get(), params_.sip_udp ? 1 : 0, params_.do_alg ? 1 : 0);
  engine::SetVoipTestSpecId(test_.get(), params_.test_spec_id);
  engine::SetVoipTestProxy(test_.get(), proxy_flag_);
  // A group id of -1 leaves the engine's group unset. TestComplete then skips fetching one as
  // well.
  if (params_.group_id != -1) {
    engine::SetVoipTestGroupId(test_.get(), params_.group_id);
    platform::AgentLog("Group ID Set %i\n", params_.group_id);
  }
  return engine::kErrNone;
}

int CVoIPTest::StartTest() {
  return engine::StartVoipTest(test_.get(), 0);
}

int CVoIPTest::GetProgress() {
  int32_t percent = 0;
  // A failed progress query reads as 0. With the cap, an engine value of 45 passes as 45, and 100
  // becomes 90.
  if (engine::GetVoipTestProgress(test_.get(), &percent) != engine::kErrNone) return 0;
  return std::min(percent, 90);
}

int CVoIPTest::GetStatus() {
  // Starts at 0, so the value returned is defined even if the engine writes nothing.
  int32_t status = 0;
  engine::GetVoipTestStatus(test_.get(), &status);
  return status;
}

void CVoIPTest::TestComplete() {
  // Progress 100 and the step go out before any results, so the page sees completion first.
  SendToPage(kVoipProgress100);
  SendToPage(kVoipStep);
  platform::AgentLog("On Test Complete");
  EngineVoipResults source(test_.get());
  try {
    const VoipResultMessages results =
        BuildVoipResults(source, params_.total_packets, params_.lines);
    // The console copy of the results goes to stdout. Each page message is then sent in the order
    // BuildVoipResults produced it.
    std::fputs(results.console.c_str(), stdout);
    for (const std::string& m : results.messages) SendToPage(m);
  } catch (const std::bad_alloc&) {
    // Results that cannot be held end only this page's results: the page is told, and the
    // audit and the report id still follow.
    platform::AgentLog("VoIP results out of memory\n");
    SendToPage(EngineErrorMessage(engine::kErrNoResource));
  }

  int32_t id = -1;
  // A failed query gives report id -1.
  report_id_ = engine::GetVoipReportId(test_.get(), &id) == engine::kErrNone ? id : -1;
  int group_id = params_.group_id;
  // The group id is fetched only when one was set. A failed fetch turns it into -1, which reports
  // no group.
  if (group_id != -1) {
    int32_t fetched = -1;
    group_id = engine::GetVoipGroupId(test_.get(), &fetched) == engine::kErrNone ? fetched : -1;
    platform::AgentLog("Group ID Fetched %i\n", group_id);
  }
  std::string audit;
  // An empty audit text counts as a failure, and the page gets the header followed by "audit
  // error".
  if (engine::LogGetText(&audit) == engine::kErrNone && !audit.empty()) {
    SendToPage(kAuditHeader + audit);
    platform::AgentLog("Audit Posted");
  } else {
    SendToPage(std::string(kAuditHeader) + "audit error");
  }
  const std::string conn_type = ConnType();
  if (group_id > -1) {
    platform::AgentLog("GroupId > -1");
  } else {
    platform::AgentLog("GroupId < 0");
  }
  // Every negative group id is passed on as -1.
  ReportIdMessage(report_id_, group_id > -1 ? group_id : -1, conn_type, "02");
}

}  // namespace zorvi::agent::wrappers
