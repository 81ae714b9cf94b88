// The route test's hop table, read from the engine, and the "&hopdata=" text the page gets.
//
// One row per hop 1..hop count: the probes' round-trip times ("---" for none), the address of
// the last probe that has one, the null flag, avg/max/min, the loss and the server's texts.
// The hop data writes, for row i: i,address,null,avg,max,min,loss %,name,nwho,geo; where
// missing, empty or "(null)" texts are "-" and the loss is per mille / 10.
//
// Thread safety: CollectRouteHops reads the engine's getters (which answer while a trace
// runs); the formatting is pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_handle.h"

namespace zorvi::agent::wrappers {

struct RouteHopRow {
  std::vector<std::string> probes;  // rtt in ms, or "---"
  std::string address;              // empty when no probe has one
  int32_t null_flag = 0;
  int32_t avg = -1;
  int32_t max = -1;
  int32_t min = -1;
  int32_t loss = -1;  // per mille
  std::string name;
  std::string nwho;
  std::string geo;
};

std::vector<RouteHopRow> CollectRouteHops(engine::TestHandle test);

// "&hopdata=" and the rows.
std::string HopDataText(const std::vector<RouteHopRow>& rows);

// The loss column of the hop table: "---" when negative, "noloss" for 0 %, else the percent.
std::string LossText(int32_t per_mille);

}  // namespace zorvi::agent::wrappers
