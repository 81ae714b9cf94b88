// CSpeedTest: the page's "speed" test (test code "02").
//
// Creates one engine speed test per direction, runs the chosen directions one after the other
// on a run thread of its own and, after each, sends the page its result text (bandwidth, QoS,
// line speed, pauses, route speed, TCP figures, the server's counters when it gives them, RTT
// samples, the speed-band summary and the raw arrival samples). At the end it posts a speed
// report, or a quality ("act") report when the server supplied TCP statistics.
//
// Ownership: owns its engine tests, its report and its run thread (joined before TestComplete
// reads the results and in the destructor). Thread safety: the run sequence's thread reads the
// progress calls while the run thread works; shared values are atomics.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/run_sequence.h"
#include "agent/wrappers/speed_params.h"
#include "engine/change_notifier.h"
#include "engine/report/speed_report.h"
#include "engine/speed/data_times.h"
#include "engine/speed/speed_engine.h"

namespace zorvi::agent::wrappers {

class CSpeedTest : public CVarnTest {
 public:
  explicit CSpeedTest(const TestRequest& request);
  ~CSpeedTest() override;

  int InitTest(const std::string& sid) override;
  int StartTest() override;
  int GetProgress() override;
  int GetStatus() override { return run_status_.load(); }
  void TestComplete() override;
  int GetCurrentBandwidth() override;
  std::string GetProgressData() override;
  std::string GetProgressText() override;
  // Status, progress and its text change with a bump of engine::TestChanges(), or with time
  // as MsToProgressStep says.
  bool NotifiesChanges() override { return true; }
  int MsToProgressStep() override;

 private:
  void RunThread();
  bool RunDirection(engine::TestHandle h, bool upload, bool last, int32_t* last_status);
  std::string ResultText(engine::TestHandle h, bool upload, bool last);
  std::string RttText(engine::TestHandle h);
  // The largest route speed of the directions so far (0 for none).
  int32_t LargestRouteSpeed() const;
  void FillReport(engine::TestHandle h, bool upload, int32_t mtu,
                  const std::vector<engine::DataTime>& samples);

  SpeedParams params_;
  engine::OwnedSpeedTest download_;
  engine::OwnedSpeedTest upload_;
  // What the progress shows: each change wakes the run sequence.
  engine::NotifyingAtomic<engine::TestHandle> current_{nullptr};
  engine::NotifyingAtomic<char> direction_{'d'};
  bool acm_detected_ = false;
  std::vector<int32_t> rtt_samples_;
  int32_t rtt_min_ = 0;
  int32_t rtt_max_ = 0;
  int32_t run_rtt_min_ = 0;
  int32_t run_rtt_avg_ = 0;
  int32_t run_rtt_max_ = 0;
  std::vector<int32_t> route_speeds_;
  std::string band_summary_;
  engine::OwnedSpeedReport report_;
  // The sessions the engine used in this test's download and upload (0 for a direction that
  // did not run); written by the run thread, read by TestComplete after joining it.
  int32_t download_sessions_ = 0;
  int32_t upload_sessions_ = 0;
  engine::NotifyingAtomic<int32_t> run_status_{0};
  std::thread run_thread_;
};

}  // namespace zorvi::agent::wrappers
