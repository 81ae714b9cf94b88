// CEfficiencyTest: the page's "efficiency" test (test code "16").
//
// One download speed test of the engine with RTT tests before and after it, one result message
// with the TCP efficiency figures, and a speed or quality report — unless the page says this is
// not the final report, in which case placeholders are sent and nothing is posted.
//
// Ownership and threads as CSpeedTest.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "agent/run_sequence.h"
#include "agent/wrappers/speed_params.h"
#include "engine/change_notifier.h"
#include "engine/report/speed_report.h"
#include "engine/speed/speed_engine.h"

namespace zorvi::agent::wrappers {

class CEfficiencyTest : public CVarnTest {
 public:
  explicit CEfficiencyTest(const TestRequest& request);
  ~CEfficiencyTest() override;

  int InitTest(const std::string& sid) override;
  int StartTest() override;
  int GetProgress() override;
  int GetStatus() override { return run_status_.load(); }
  void TestComplete() override;
  int GetCurrentBandwidth() override;
  std::string GetProgressText() override;
  // Status, progress and its text change with a bump of engine::TestChanges(), or with time
  // as MsToProgressStep says.
  bool NotifiesChanges() override { return true; }
  int MsToProgressStep() override;

 private:
  void RunThread();
  std::string ResultText();

  SpeedParams params_;
  engine::OwnedSpeedTest test_;
  bool acm_detected_ = false;
  engine::OwnedSpeedReport report_;
  // The sessions the engine used in this test (0 until it completed); written by the run
  // thread, read by TestComplete after joining it.
  int32_t sessions_ = 0;
  engine::NotifyingAtomic<int32_t> run_status_{0};
  std::thread run_thread_;
};

}  // namespace zorvi::agent::wrappers
