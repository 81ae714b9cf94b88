/*
 * Wraps one engine DHCP test. InitTest reads the page's parameters into members, writes the audit
 * header, and creates and configures the test. StartTest and the status and progress getters pass
 * straight to the engine. TestComplete collects the offer flag, option lists, report id, group id
 * and audit text into page messages. Every refusal in InitTest goes through Refuse, which drops
 * the engine handle and sends the error text.
 */
#include "agent/wrappers/dhcp_wrapper.h"

#include <optional>

#include "agent/engine_error_message.h"
#include "agent/page_message.h"
#include "base/decimal.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"
#include "platform/agent_log.h"

namespace zorvi::agent::wrappers {
namespace {

constexpr const char* kCompleteProgress = "%%010100010401020023100";
constexpr const char* kResultHeader = "%%010100010701020000100";
constexpr const char* kAuditError = "%%010100015001020000&ad=audit error";
constexpr const char* kDhcpReportLead = "02";

// The engine's answer for a text: the text, "" when there is none (-7), "Err" otherwise.
std::string TextOrMark(int rc, const std::string& text) {
  if (rc == engine::kErrNone) return text;
  return rc == engine::kErrNoData ? "" : "Err";
}

// Maps the failure mark to -1 and keeps anything else as it is. "Err" gives &optreq=-1, and an
// empty list gives &optreq= with nothing after it.
std::string Field(const char* key, const std::string& value) {
  return std::string(key) + (value == "Err" ? "-1" : value);
}

}  // namespace

std::string DhcpAuditHeader(const std::string& options, int version_number) {
  return "\nDHCP Test Audit\n"
         "----------------\n"
         "Zorvi Version: " +
         std::to_string(version_number) + "\n" + "Options Requested: " + options + "\n" +
         "----------------\n\n";
}

CDhcpTest::CDhcpTest(const TestRequest& request) : CVarnTest(request) {}

int CDhcpTest::Refuse(int code) {
  handle_.Reset();  // no test runs, none is kept
  SendToPage(EngineErrorMessage(code));
  return code;
}

bool CDhcpTest::ReadParams() {
  // Missing keys take the default texts listed below. The first value present but not parseable
  // refuses the request, and fields read before it stay overwritten.
  options_ = GetParam(message_, "options", "");
  struct Number {
    const char* key;
    const char* default_text;
    int32_t* out;
  };
  const Number numbers[] = {{"testid", "0", &test_spec_id_},
                            {"groupid", "-1", &group_id_},
                            {"retry", "2", &retries_},
                            {"timeo", "4", &timeout_seconds_}};
  for (const Number& n : numbers) {
    const std::optional<int32_t> v =
        zorvi::ParseDecimal<int32_t>(GetParam(message_, n.key, n.default_text));
    if (!v) {
      platform::AgentLog("Invalid test parameter: %s\n", n.key);
      return false;
    }
    *n.out = *v;
  }
  // Every piece followed by a "+" is a number for the log; the engine reads the whole text.
  size_t start = 0;
  // Only pieces ended by a plus are parsed, so the text after the last plus is not: "1+3+6+15"
  // yields 1, 3, 6. A piece that is not a number is skipped, so "1+x+7" yields only 1.
  for (size_t plus = options_.find('+'); plus != std::string::npos;
       plus = options_.find('+', start)) {
    const std::string piece = options_.substr(start, plus - start);
    if (const std::optional<int32_t> code = zorvi::ParseDecimal<int32_t>(piece)) {
      option_list_.push_back(*code);
      platform::AgentLog("Options Requested Vector %i\n", *code);
    }
    start = plus + 1;
  }
  return true;
}

int CDhcpTest::InitTest(const std::string& sid) {
  platform::AgentLog("DHCP Test Init being called\n");
  // Parameters are read before the audit header is written, so a refused request leaves no header
  // in the engine log.
  if (!ReadParams()) return Refuse(engine::kErrInvalidParameter);
  platform::AgentLog("TestSpecId: %i\n", test_spec_id_);
  platform::AgentLog("groupid: %i\n", group_id_);
  platform::AgentLog("dhcpoptions: %s\n", options_.c_str());
  engine::LogBeginTest(DhcpAuditHeader(options_, version_number()));

  if (int rc = engine::CreateDhcpTest(handle_.Receive(), options_.c_str(), sid.c_str(),
                                      test_spec_id_, engine_server_.c_str(), -1);
      rc != engine::kErrNone) {
    return Refuse(rc);
  }
  engine::SetDhcpSid(handle_.get(), sid.c_str());
  // A retry count or time-out the engine refuses ends InitTest the same way as a bad parameter,
  // with the handle dropped.
  if (int rc = engine::SetDhcpRetries(handle_.get(), retries_, timeout_seconds_);
      rc != engine::kErrNone) {
    return Refuse(rc);
  }
  if (group_id_ != -1) {
    engine::SetDhcpGroupId(handle_.get(), group_id_);
    platform::AgentLog("Group ID Set %i\n", group_id_);
  }
  engine::SetDhcpTestSpecId(handle_.get(), test_spec_id_);
  engine::SetDhcpProxy(handle_.get(), proxy_flag_);
  return engine::kErrNone;
}

int CDhcpTest::StartTest() {
  return engine::StartDhcpTest(handle_.get(), 0);
}

int CDhcpTest::GetProgress() {
  int32_t p = 0;
  // Answers 0 when the engine gives no progress.
  return engine::GetDhcpProgress(handle_.get(), &p) == engine::kErrNone ? p : 0;
}

int CDhcpTest::GetStatus() {
  int32_t status = 0;
  engine::GetDhcpStatus(handle_.get(), &status);
  return status;
}

void CDhcpTest::TestComplete() {
  SendToPage(kCompleteProgress);
  std::string text;
  int rc = engine::GetDhcpReceivedOptions(handle_.get(), &text);
  platform::AgentLog("Opt Rec Enum: %i\n", rc);
  const std::string received = TextOrMark(rc, text);
  // Cleared so the second read does not start from the received-options text.
  text.clear();
  rc = engine::GetDhcpRequestedOptions(handle_.get(), &text);
  platform::AgentLog("Opt Req Enum: %i\n", rc);
  const std::string requested = TextOrMark(rc, text);
  int32_t flag = 0;
  rc = engine::GetDhcpOffer(handle_.get(), &flag);
  platform::AgentLog("IP Enum: %i\n", rc);
  // -1 marks an offer flag the engine could not give.
  const int32_t offer = rc == engine::kErrNone ? flag : -1;

  platform::AgentLog("IP Offered: %i\n", offer);
  platform::AgentLog("Options Requested: %s\n", requested.c_str());
  platform::AgentLog("Options Received: %s\n", received.c_str());
  SendToPage(kResultHeader + ("&ip=" + std::to_string(offer)) + Field("&optreq=", requested) +
             Field("&optrec=", received));

  int32_t value = -1;
  // Set to -1 when the engine has no report id.
  report_id_ = engine::GetDhcpReportId(handle_.get(), &value) == engine::kErrNone ? value : -1;
  if (group_id_ != -1) {
    value = -1;
    // The group id is read back only when one was given, and becomes -1 if that read fails.
    group_id_ = engine::GetDhcpGroupId(handle_.get(), &value) == engine::kErrNone ? value : -1;
    platform::AgentLog("Group ID Fetched %i\n", group_id_);
  }

  // The engine posted its report before the test ended, which moved the log's report mark past
  // the test: the audit is the test's own log as the engine kept it.
  std::string audit;
  if (engine::GetDhcpAuditText(handle_.get(), &audit) == engine::kErrNone) {
    SendToPage(kAuditHeader + audit);
    platform::AgentLog("Audit Posted\n");
  } else {
    SendToPage(kAuditError);
  }

  const std::string conn_type = ConnType();
  platform::AgentLog("Connection type:\n----------------------\n\n %s\n\n", conn_type.c_str());
  // A non-negative group id goes to the page with the report id. Otherwise the group is sent as -1
  // and kDhcpReportLead is passed as well.
  if (group_id_ > -1) {
    platform::AgentLog("GroupId > -1\n");
    ReportIdMessage(report_id_, group_id_, conn_type);
  } else {
    platform::AgentLog("GroupId < 0\n");
    ReportIdMessage(report_id_, -1, conn_type, kDhcpReportLead);
  }
}

}  // namespace zorvi::agent::wrappers
