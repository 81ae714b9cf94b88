// "zorvi-page route": the route test's options, and the run with its live hop table, final
// table or JSON.
//
//   zorvi-page route --server 127.0.0.1:9000 [--pings-per-hop 7] [--ping-timeout 8000]
//       [--node-timeout 6000] [--null-hops 4] [--one-way] [--from-client] [--address A]
//       [--trace-list A+B] ...
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "page/cli/command_line.h"
#include "page/cli/page_cli.h"

namespace zorvi::pagecli {

struct RouteCliValues {
  int pings = 0;
  int ping_timeout = 0;
  int node_timeout = 0;
  int null_hops = 0;
  bool one_way = false;
  bool from_client = false;
  std::string address;
  std::string trace_list;
};

void AddRouteOptions(CLI::App* sub, RouteCliValues* values, const char* group);
// The options given, into the test's choices.
void FinishRouteOptions(const RouteCliValues& values, const CLI::App& sub, TestOptions* test);

// Runs a route request and prints its outcome; the exit code.
int RunRouteCommand(const CliRequest& request, CliStreams streams);

}  // namespace zorvi::pagecli
