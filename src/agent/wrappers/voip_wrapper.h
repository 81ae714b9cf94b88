// CVoIPTest: the page's "voip" test (test code "01").
//
// Reads the page's parameters (voip_params.h), creates one engine VoIP test against the page's
// test server (which also receives the report the engine posts) and lets the run sequence poll
// it. When the test ends it sends progress 100, the VoIP step, the notices and the results
// (voip_result_text.h), the audit text and the report id ("02" lead without a group id).
//
// Ownership: owns its engine test (destroyed, and its threads joined, with the wrapper).
// Thread safety: the test thread only.
#pragma once

#include <string>

#include "agent/run_sequence.h"
#include "agent/wrappers/voip_params.h"
#include "engine/owned_handle.h"
#include "engine/voip/voip_engine.h"

namespace zorvi::agent::wrappers {

inline constexpr const char* kVoipProgress100 = "%%010100010401020000100";
inline constexpr const char* kVoipStep = "%%010100010601000000";

class CVoIPTest : public CVarnTest {
 public:
  explicit CVoIPTest(const TestRequest& request);
  ~CVoIPTest() override;

  int InitTest(const std::string& sid) override;
  int StartTest() override;
  // The engine's progress, at most 90 until TestComplete sends 100.
  int GetProgress() override;
  int GetStatus() override;
  void TestComplete() override;

 private:
  using OwnedVoipTest = engine::OwnedHandle<engine::TestHandle, engine::DestroyVoipTest>;

  VoipParams params_;
  OwnedVoipTest test_;
  int report_id_ = -1;
};

}  // namespace zorvi::agent::wrappers
