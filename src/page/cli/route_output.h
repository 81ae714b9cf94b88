// What a person or a program sees of a route test: the hop table like a traceroute's (hop,
// address, min/avg/max, loss), drawn live on a terminal while a phase runs and printed for
// every phase at the end, or one JSON object.
//
// Ownership: RouteLiveTable borrows its stream. Thread safety: one thread (the run's).
// Failures: stream errors are the stream's.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "page/cli/page_session.h"
#include "page/cli/progress_display.h"
#include "page/cli/route_run.h"

namespace zorvi::pagecli {

// The rows of one phase's hop table, each ending in "\n", with a heading line first.
std::string FormatRouteHops(const RouteResult& result);

// Every phase: what it traced, its hops, its report id; then errors.
std::string FormatRouteOutcome(const RouteOutcome& outcome);

nlohmann::json RouteOutcomeToJson(const RouteOutcome& outcome, const std::string& agent_url,
                                  const std::string& server);

// Shows the running phase as progress messages bring new hop data: kRedraw redraws its hop
// table in place on a terminal, and erases it when the phase's result arrives and at Finish;
// kLines writes a line for each tenth of a phase ("Route from 127.0.0.1:9000 to this machine:
// 40%, 3 hops").
class RouteLiveTable : public RunObserver {
 public:
  RouteLiveTable(std::ostream& out, ProgressStyle style, const ParamList& params)
      : out_(out), style_(style), tracker_(params) {}
  ~RouteLiveTable() override { Finish(); }
  RouteLiveTable(const RouteLiveTable&) = delete;
  RouteLiveTable& operator=(const RouteLiveTable&) = delete;

  void OnMessage(const std::string& message, const AgentEvent& event) override;
  void Finish();

 private:
  void Draw(const std::string& text);

  std::ostream& out_;
  const ProgressStyle style_;
  RouteTracker tracker_;
  std::string drawn_;
  int lines_ = 0;
  std::string last_step_;  // kLines
};

}  // namespace zorvi::pagecli
