// CDhcpTest: the page's "dhcp" test (test code "17").
//
// Reads the page's parameters ("options", "testid", "groupid", "retry", "timeo"), creates and
// starts one engine DHCP test, which broadcasts the DISCOVER and posts the report itself, and
// at the end sends the page the offer flag and the requested and received option lists, the
// test's audit text and the report id. A parameter that is not a number, or is outside what the
// engine takes (more than 255 option codes, a code above 255, retries above 10, a time-out
// above 60 s), is answered with the "invalid parameters" message and no test runs.
//
// Ownership: owns its engine test (destroyed with the wrapper, its worker joined).
// Thread safety: used by its test thread only (the run sequence of CVarnTest).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/run_sequence.h"
#include "engine/dhcp/dhcp_engine.h"
#include "engine/owned_handle.h"

namespace zorvi::agent::wrappers {

// The audit header the test writes at the start of the engine log.
std::string DhcpAuditHeader(const std::string& options, int version_number);

class CDhcpTest : public CVarnTest {
 public:
  explicit CDhcpTest(const TestRequest& request);
  ~CDhcpTest() override = default;

  int InitTest(const std::string& sid) override;
  int StartTest() override;
  int GetProgress() override;
  int GetStatus() override;
  void TestComplete() override;

  const std::vector<int32_t>& option_list() const { return option_list_; }

 private:
  // False (after the page's error message) when a numeric parameter is not a number.
  bool ReadParams();
  int Refuse(int code);

  engine::OwnedHandle<engine::TestHandle, engine::DestroyDhcpTest> handle_;
  std::string options_;
  std::vector<int32_t> option_list_;
  int32_t test_spec_id_ = 0;
  int32_t group_id_ = -1;
  int32_t retries_ = 2;
  int32_t timeout_seconds_ = 4;
  int32_t report_id_ = -1;
};

}  // namespace zorvi::agent::wrappers
