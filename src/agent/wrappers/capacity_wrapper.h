// CCapacityTest: the page's "capacity" test (test code "07").
//
// Creates one engine capacity test per direction and runs the chosen directions one after the
// other on a capacity thread of its own: it announces each direction ("tt=cp", "d=down|up"),
// starts and polls its engine test, and when one completes sends the direction's result text
// ("&dir=&bw=&qos=&pps=&fps=") and fills the capacity report. Between directions the result
// carries "&init=01" and a new start message follows. The run sequence sees status 4 for the
// whole of both directions and the last direction's final status only after it: a first
// direction's 7 must not end the run while the second is still to come. At the end one report
// with both directions is posted, then the audit text and the report id go to the page.
//
// The capacity thread starts its messages only once the run sequence has sent its start
// message and begun polling, so that the page sees the start message first.
//
// Ownership: owns its engine tests and its report (OwnedHandle) and its capacity thread, which
// is joined before TestComplete reads what it left and before the engine tests go.
// Thread safety: the run sequence's thread polls status and progress while the capacity thread
// works; the values they share are atomics.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "agent/run_sequence.h"
#include "agent/wrappers/capacity_params.h"
#include "engine/capacity/capacity_engine.h"
#include "engine/capacity/capacity_report.h"
#include "engine/owned_handle.h"

namespace zorvi::agent::wrappers {

class CCapacityTest : public CVarnTest {
 public:
  explicit CCapacityTest(const TestRequest& request);
  ~CCapacityTest() override;

  int InitTest(const std::string& sid) override;
  int StartTest() override;
  int GetProgress() override;
  int GetStatus() override;
  void TestComplete() override;
  int GetCurrentBandwidth() override;
  std::string GetProgressFields() override;
  std::string GetProgressData() override;
  std::string GetProgressText() override;

 private:
  using OwnedCapacityTest = engine::OwnedHandle<engine::TestHandle, engine::DestroyCapacityTest>;
  using OwnedCapacityReport =
      engine::OwnedHandle<engine::CapacityReport*, engine::DestroyCapacityReport>;

  void RunDirections();
  // Runs one direction to its end; answers the last engine status read (0 when it never ran).
  int32_t RunDirection(engine::TestHandle handle, bool upstream);
  void DirectionComplete(engine::TestHandle handle, bool upstream);
  // The run sequence has sent its start message: the capacity thread may speak.
  void OpenGate();
  void JoinThread();

  CapacityParams params_;
  OwnedCapacityTest down_;
  OwnedCapacityTest up_;
  OwnedCapacityReport report_;
  std::atomic<engine::TestHandle> current_{nullptr};
  std::atomic<char> direction_letter_{'d'};
  std::atomic<int32_t> last_cycle_count_{-1};
  std::atomic<int32_t> status_{0};
  std::atomic<bool> gate_open_{false};
  std::atomic<bool> stopping_{false};
  std::string result_text_;  // the capacity thread's
  bool more_to_come_ = false;
  int32_t report_id_ = 0;
  std::thread thread_;
};

}  // namespace zorvi::agent::wrappers
