// "zorvi-page route": the route test's page parameters as options, and the run with its live
// hop table, final table or JSON.
//
//   zorvi-page route --server 127.0.0.1:9000 [--pings-per-hop 7] [--ping-timeout 8000]
//       [--node-timeout 6000] [--null-hops 4] [--one-way] [--from-client] [--address A]
//       [--trace-list A+B] ...
//
// Thread safety: one thread. Failures: as the rest of zorvi-page (exit codes of run_outcome.h).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "page/cli/page_session.h"
#include "page/cli/request_params.h"

namespace zorvi::pagecli {

struct RouteCommand {
  ParamList params;
  std::string server;
  SessionOptions session;
  std::optional<int> timeout_ms;
  bool json = false;
  bool live = true;
  bool verbose = false;
};

// The options' storage lives as long as the parser; Finish reads them after parsing.
class RouteOptions {
 public:
  // Adds the "route" subcommand to app.
  CLI::App* Add(CLI::App& app);
  RouteCommand Finish(const CLI::App& sub) const;

 private:
  struct Values;
  std::shared_ptr<Values> v_;
};

// Runs the test and prints the outcome; answers the exit code.
int RunRouteCommand(const RouteCommand& command, std::ostream& out, std::ostream& err,
                    bool err_is_terminal);

}  // namespace zorvi::pagecli
