// CFirewallTest: the page's "firewall" test (test code "12").
//
// Turns the page's "testports" blocks into ranges of one engine firewall test, tells the page
// the ports found open and blocked while it runs (with the port under test and, at block ends,
// "&blk=comp"), and at the end sends the lists of open and blocked ports for TCP then UDP, the
// audit text and the id of the last block's report (with the group id the server filed the
// blocks under, when the page gave one).
//
// Ownership: owns its engine test (destroyed with the wrapper). Thread safety: the test thread
// only; the engine's worker runs meanwhile.
#pragma once

#include <string>

#include "agent/run_sequence.h"
#include "agent/wrappers/firewall_params.h"
#include "agent/wrappers/firewall_progress.h"
#include "engine/firewall/firewall_engine.h"
#include "engine/owned_handle.h"

namespace zorvi::agent::wrappers {

inline constexpr const char* kFirewallInitFailed =
    "%%010100040001020000The Firewall test failed to initialize";
inline constexpr const char* kFirewallResultHeader = "%%010100010701020000";
inline constexpr const char* kFirewallFinalProgress = "%%010100010401020023100";

class CFirewallTest : public CVarnTest {
 public:
  explicit CFirewallTest(const TestRequest& request);

  int InitTest(const std::string& sid) override;
  int StartTest() override;
  int GetProgress() override;
  int GetStatus() override;
  void TestComplete() override;
  std::string GetResultFields() override;
  std::string GetProgressText() override { return GetResultFields(); }
  std::string GetStartText() override;

 private:
  using OwnedFirewallTest = engine::OwnedHandle<engine::TestHandle, engine::DestroyFirewallTest>;

  // 0, or the engine's refusal of the block.
  int AddBlock(const FirewallBlock& block);
  // "op=...&bp=...&popen=N&pblock=M" over ports 0-65535, TCP then UDP.
  std::string FinalLists();

  FirewallParams params_;
  FirewallProgress progress_;
  int32_t last_block_index_ = -1;
  int32_t status_ = 0;
  int group_id_ = -1;
  OwnedFirewallTest test_;
};

}  // namespace zorvi::agent::wrappers
