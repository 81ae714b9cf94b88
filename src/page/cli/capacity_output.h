// What zorvi-page shows of a capacity test: a live line per finished stream (CapacityCycleLog,
// on the error stream while the test runs), then a result table or the JSON object.
//
// Table: one column per direction with the capacity (Mbit/s), the QoS, the packets per second
// and the packet size, then the report id. JSON: each direction as {"direction",
// "capacity_kbps", "capacity_mbps", "qos_percent", "packets_per_second", "packet_size",
// "unmeasured"}, and the cycles the run showed as [{"direction", "cycle", "attempted_bps",
// "achieved_bps", "loss_percent"}].
//
// Ownership: the cycle log borrows its stream and the progress display, which must outlive it.
// Thread safety: one thread (the session's). Failures: none.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "page/cli/capacity_request.h"
#include "page/cli/page_session.h"
#include "page/cli/progress_display.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {

class CapacityCycleLog : public RunObserver {
 public:
  // enabled false: collects the cycles without printing them.
  CapacityCycleLog(std::ostream& out, ProgressDisplay* progress, bool enabled)
      : out_(out), progress_(progress), enabled_(enabled) {}
  void OnMessage(const std::string& message, const AgentEvent& event) override;
  const std::vector<CapacityCycle>& cycles() const { return cycles_; }

 private:
  std::ostream& out_;
  ProgressDisplay* progress_;
  const bool enabled_;
  std::vector<CapacityCycle> cycles_;
};

std::string FormatCapacityTable(const RunOutcome& outcome);
nlohmann::json CapacityDirectionJson(const DirectionResult& r);
nlohmann::json CapacityCyclesJson(const std::vector<CapacityCycle>& cycles);

}  // namespace zorvi::pagecli
