/*
 * CFirewallTest runs the engine's firewall test for the page. InitTest reads the parameters,
 * creates the engine test, and adds each block both to the engine and to FirewallProgress so their
 * counts agree. It then sets the sid, test spec id, proxy and optional group id, and StartTest
 * starts the run. While it runs, GetProgress and GetResultFields turn the engine's open, blocked
 * and not-opened counts into a percent and interim fields. TestComplete sends the final fields,
 * the per-port lists, the audit and the report id message.
 */
#include "agent/wrappers/firewall_wrapper.h"

#include <vector>

#include "agent/engine_error_message.h"
#include "engine/engine_log.h"
#include "engine/firewall/firewall_engine.h"
#include "platform/agent_log.h"

namespace zorvi::agent::wrappers {
namespace {

// The open, blocked and not-opened ports with their counts.
struct PortLists {
  // Indexed by the engine's port state value, with text and count kept side by side.
  std::string text[3];
  int count[3] = {0, 0, 0};
};

// "port:TCP;" for each port in the list of its state.
void AppendPorts(const std::vector<int8_t>& states, const char* protocol, PortLists* lists) {
  // The vector index is the port number. States outside the blocked to not-opened range are
  // skipped.
  for (size_t port = 0; port < states.size(); ++port) {
    const int8_t raw = states[port];
    if (raw < engine::kFirewallPortBlocked || raw > engine::kFirewallPortNotOpened) continue;
    const auto state = static_cast<size_t>(static_cast<uint8_t>(raw));
    lists->text[state] += std::to_string(port) + ":" + protocol + ";";
    ++lists->count[state];
  }
}

// "80:TCP;443:TCP;" becomes "80:TCP;443:TCP". An empty list stays empty.
void DropLastSemicolon(std::string* list) {
  if (!list->empty()) list->pop_back();
}

}  // namespace

CFirewallTest::CFirewallTest(const TestRequest& request) : CVarnTest(request) {
  SendToPage("Firewall test created");
}

int CFirewallTest::InitTest(const std::string& sid) {
  SendToPage("Test Params: " + message_);
  std::string bad;
  // A refused parameter is logged by key, the page gets the engine's invalid-parameter message,
  // and no engine test is created.
  if (!ReadFirewallParams(message_, &params_, &bad)) {
    platform::AgentLog("Invalid test parameter: %s\n", bad.c_str());
    SendToPage(EngineErrorMessage(engine::kErrInvalidParameter));
    return engine::kErrInvalidParameter;
  }
  // Copied so that TestComplete can replace it with the id the engine returns.
  group_id_ = params_.group_id;
  engine::LogBeginTest(FirewallAuditHeader(version_number()));
  // The block reports go to the server under test.
  if (int rc = engine::CreateFirewallTest(test_.Receive(), engine_server_.c_str(),
                                          engine_server_.c_str(), -1);
      rc != engine::kErrNone) {
    // The page gets kFirewallInitFailed and the caller gets the engine's code.
    SendToPage(kFirewallInitFailed);
    return rc;
  }
  // This is the count of "+" plus one, which can exceed the number of blocks actually read.
  platform::AgentLog("numports %i\n", params_.block_count);
  // Stops at the first refused block. The blocks before it stay in the engine and in progress_.
  for (const FirewallBlock& block : params_.blocks) {
    // A block the engine would not take would leave the page's totals beyond what it tests.
    if (int rc = AddBlock(block); rc != engine::kErrNone) {
      platform::AgentLog("Block refused: %i:%i\n", block.first, block.last);
      SendToPage(EngineErrorMessage(rc));
      return rc;
    }
  }
  platform::AgentLog("Vector Size is %i\n", last_block_index_ + 1);
  for (int64_t end : progress_.block_ends()) {
    platform::AgentLog("portsPerBlock: %lld\n", static_cast<long long>(end));
  }
  platform::AgentLog("Ports to be tested: %lld\n", static_cast<long long>(progress_.total_ports()));
  engine::SetFirewallSid(test_.get(), sid.c_str());
  engine::SetFirewallTestSpecId(test_.get(), params_.test_spec_id);
  engine::SetFirewallProxy(test_.get(), proxy_flag_);
  if (group_id_ != -1) {
    engine::SetFirewallTestId(test_.get(), group_id_);
    platform::AgentLog("Group ID Set %i\n", group_id_);
  }
  return engine::kErrNone;
}

int CFirewallTest::AddBlock(const FirewallBlock& b) {
  int rc = engine::kErrNone;
  // The extended call is used only for a positive timeout. Otherwise the check flag is not passed
  // at all.
  if (b.timeout_ms > 0) {
    platform::AgentLog("%i:%i: Setting timeout to %i and timeout check to %i\n", b.first, b.last,
                       b.timeout_ms, b.check ? 1 : 0);
    rc = engine::AddFirewallPortsEx(test_.get(), b.protocol, b.first, b.last, b.attempts,
                                    b.timeout_ms, b.check ? 1 : 0);
  } else {
    rc = engine::AddFirewallPorts(test_.get(), b.protocol, b.first, b.last, b.attempts);
  }
  // A refused block is left out of progress_ and out of last_block_index_.
  if (rc != engine::kErrNone) return rc;
  // Counted as the engine tests them (see FirewallProgress), so that the totals match its counts.
  progress_.AddBlock(b);
  ++last_block_index_;
  return engine::kErrNone;
}

int CFirewallTest::StartTest() {
  return engine::StartFirewallTest(test_.get(), 0);
}

int CFirewallTest::GetProgress() {
  // The return codes are not checked here. A failed read leaves that count at 0.
  int32_t open = 0, blocked = 0, not_opened = 0;
  engine::GetFirewallOpenCount(test_.get(), &open);
  engine::GetFirewallBlockedCount(test_.get(), &blocked);
  engine::GetFirewallNotOpenedCount(test_.get(), &not_opened);
  return progress_.Percent(int64_t{open} + blocked + not_opened);
}

int CFirewallTest::GetStatus() {
  int32_t status = 0;
  engine::GetFirewallTestStatus(test_.get(), &status);
  // Cached in status_ as well as returned.
  status_ = status;
  return status_;
}

std::string CFirewallTest::GetResultFields() {
  int32_t open = 0, blocked = 0;
  // A failed read becomes an empty optional, which ResultFields writes as "error". A failed
  // not-opened read counts as 0.
  const bool have_open = engine::GetFirewallOpenCount(test_.get(), &open) == engine::kErrNone;
  const bool have_blocked =
      engine::GetFirewallBlockedCount(test_.get(), &blocked) == engine::kErrNone;
  int32_t not_opened = 0;
  if (engine::GetFirewallNotOpenedCount(test_.get(), &not_opened) != engine::kErrNone) {
    not_opened = 0;
  }
  return progress_.ResultFields(have_open ? std::optional<int32_t>(open) : std::nullopt,
                                have_blocked ? std::optional<int32_t>(blocked) : std::nullopt,
                                not_opened);
}

std::string CFirewallTest::GetStartText() {
  // For blocks 80 and 5060-5061 this gives "ptbt=3".
  return "ptbt=" + std::to_string(progress_.total_ports());
}

std::string CFirewallTest::FinalLists() {
  PortLists lists;
  // Both protocols or nothing: an error (a failed test) ends both walks.
  std::vector<int8_t> tcp, udp;
  // The UDP states are read only if the TCP read succeeded. If either fails, the text is
  // "op=&bp=&popen=0&pblock=0".
  if (engine::GetFirewallPortStates(test_.get(), engine::kFirewallTcp, &tcp) == engine::kErrNone &&
      engine::GetFirewallPortStates(test_.get(), engine::kFirewallUdp, &udp) == engine::kErrNone) {
    AppendPorts(tcp, "TCP", &lists);
    AppendPorts(udp, "UDP", &lists);
  }
  for (std::string& list : lists.text) DropLastSemicolon(&list);
  // For example: "op=80:TCP&bp=5060:UDP&popen=1&pblock=1".
  std::string text = "op=" + lists.text[engine::kFirewallPortOpen] +
                     "&bp=" + lists.text[engine::kFirewallPortBlocked] +
                     "&popen=" + std::to_string(lists.count[engine::kFirewallPortOpen]) +
                     "&pblock=" + std::to_string(lists.count[engine::kFirewallPortBlocked]);
  // Ports the server would not open were not tested: a list of their own (pages that do not
  // know the key pass it by), never the blocked one. The audit says why.
  if (lists.count[engine::kFirewallPortNotOpened] > 0) {
    text += "&np=" + lists.text[engine::kFirewallPortNotOpened] +
            "&pnotopen=" + std::to_string(lists.count[engine::kFirewallPortNotOpened]);
  }
  return text;
}

void CFirewallTest::TestComplete() {
  // Calling ResultFields here also advances progress_'s last count and threshold.
  if (const std::string fields = GetResultFields(); !fields.empty()) {
    SendToPage(kFirewallFinalProgress + fields);
  }
  SendToPage(kFirewallResultHeader + FinalLists());
  AuditMessage();
  int32_t report_id = -1;
  // Looked up for the last accepted block index. A failure gives -1.
  if (engine::GetFirewallReportId(test_.get(), last_block_index_, &report_id) != engine::kErrNone) {
    report_id = -1;
  }
  if (group_id_ != -1) {
    int32_t fetched = -1;
    // Fetched back only when a group was set. A failed fetch gives -1, and then the group log line
    // is skipped.
    group_id_ = engine::GetFirewallTestId(test_.get(), &fetched) == engine::kErrNone ? fetched : -1;
  }
  const std::string conn_type = ConnType();
  platform::AgentLog("Connection type:\n----------------------\n\n %s\n\n", conn_type.c_str());
  if (group_id_ != -1) platform::AgentLog("Group ID Fetched %i\n", group_id_);
  // The report id, group id and connection type go out together in one message.
  ReportIdMessage(report_id, group_id_, conn_type);
}

}  // namespace zorvi::agent::wrappers
