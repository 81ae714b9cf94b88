/*
 * Reads the route test's per-hop figures from the engine into RouteHopRow values and formats them
 * as the page's hop-data and loss texts. CollectRouteHops gets the hop count and pings per hop,
 * then for each hop reads every probe's time and address and the hop's figures and texts;
 * HopDataText and LossText only format what it collected.
 */
#include "agent/wrappers/route_hop_data.h"

#include "engine/route/route_engine.h"

namespace zorvi::agent::wrappers {
namespace {

const std::string& TextOrDash(const std::string& text) {
  static const std::string kDash = "-";
  // Both an empty text and the literal "(null)" print as "-", so no comma-separated field is ever
  // blank.
  return text.empty() || text == "(null)" ? kDash : text;
}

// One figure of a hop, -1 when the getter refuses.
int32_t Figure(int (*get)(engine::TestHandle, int32_t, int32_t*), engine::TestHandle test,
               int32_t hop) {
  int32_t value = -1;
  return get(test, hop, &value) == engine::kErrNone ? value : -1;
}

}  // namespace

std::vector<RouteHopRow> CollectRouteHops(engine::TestHandle test) {
  std::vector<RouteHopRow> rows;
  int32_t count = 0;
  int32_t pings = 0;
  // Without a hop count the table is empty; unreadable pings per hop only leaves each row's probe
  // list and address empty.
  if (engine::GetRouteHopCount(test, &count) != engine::kErrNone) return rows;
  if (engine::GetRoutePingsPerHop(test, &pings) != engine::kErrNone) pings = 0;
  for (int32_t i = 0; i < count; ++i) {
    RouteHopRow row;
    for (int32_t p = 0; p < pings; ++p) {
      int32_t rtt = -1;
      const bool have = engine::GetRouteProbeRtt(test, i, p, &rtt) == engine::kErrNone && rtt >= 0;
      row.probes.push_back(have ? std::to_string(rtt) : std::string("---"));
      char buffer[16] = {};
      int32_t length = sizeof buffer;
      // The address buffer takes 16 bytes; a later probe's non-empty address replaces an earlier
      // one's.
      if (engine::GetRouteHopAddress(test, i, p, buffer, &length) == engine::kErrNone &&
          buffer[0] != '\0') {
        row.address = buffer;
      }
    }
    // Any figure other than 1, a refused read (-1) included, counts as 0.
    row.null_flag = Figure(engine::GetRouteHopNull, test, i) == 1 ? 1 : 0;
    row.avg = Figure(engine::GetRouteHopAvg, test, i);
    row.max = Figure(engine::GetRouteHopMax, test, i);
    row.min = Figure(engine::GetRouteHopMin, test, i);
    row.loss = Figure(engine::GetRouteHopLoss, test, i);
    engine::GetRouteHopName(test, i, &row.name);
    engine::GetRouteHopNwho(test, i, &row.nwho);
    engine::GetRouteHopGeo(test, i, &row.geo);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string HopDataText(const std::vector<RouteHopRow>& rows) {
  std::string text = "&hopdata=";
  for (size_t i = 0; i < rows.size(); ++i) {
    const RouteHopRow& r = rows[i];
    // The loss is per mille divided by 10 with truncation: 257 becomes 25, and an unread -1
    // becomes 0.
    text += std::to_string(i) + "," + TextOrDash(r.address) + "," + std::to_string(r.null_flag) +
            "," + std::to_string(r.avg) + "," + std::to_string(r.max) + "," +
            std::to_string(r.min) + "," + std::to_string(r.loss / 10) + "," + TextOrDash(r.name) +
            "," + TextOrDash(r.nwho) + "," + TextOrDash(r.geo) + ";";
  }
  return text;
}

std::string LossText(int32_t per_mille) {
  if (per_mille < 0) return "---";
  if (per_mille / 10 == 0) return "noloss";
  return std::to_string(per_mille / 10);
}

}  // namespace zorvi::agent::wrappers
