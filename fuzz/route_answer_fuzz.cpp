// A server trace's answer fed in pieces: the descrambler, the line reader and the route lines.
// Input layout: byte 0 % 6 = number of cut bytes that follow, each one the length of the next
// piece; the remaining text is the last piece. The text is read both as plain text and as a
// scrambled octet stream.
//
// Invariants: the same bytes give the same lines however they are cut; no line is longer than
// the reader's limit, and none follows "eof"; applying every route line keeps the trace within
// 255 records, every text within its bound and every record numbered after its position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cut_input.h"
#include "engine/route/route_answer.h"
#include "fuzz_check.h"

using zorvi::engine::ApplyRouteLine;
using zorvi::engine::ClassifyRouteLine;
using zorvi::engine::kMaxRouteAnswerLine;
using zorvi::engine::kMaxRouteText;
using zorvi::engine::RouteAnswerReader;
using zorvi::engine::RouteLineKind;
using zorvi::engine::RouteTrace;

namespace {

struct Read {
  std::vector<std::string> lines;
  bool ended = false;
};

Read Feed(const std::vector<std::string_view>& pieces, bool octet) {
  Read r;
  RouteAnswerReader reader;
  reader.Reset();
  for (std::string_view piece : pieces) {
    const bool ended = reader.Feed(piece, octet, [&](std::string_view line) {
      FUZZ_CHECK(!r.ended);
      FUZZ_CHECK(line.size() <= kMaxRouteAnswerLine);
      r.lines.emplace_back(line);
    });
    if (r.ended) FUZZ_CHECK(ended);
    r.ended = ended;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CutInput input(data, size, 6);
  if (!input.ok()) return 0;
  for (bool octet : {false, true}) {
    const Read whole = Feed({input.text()}, octet);
    const Read cut = Feed(input.pieces(), octet);
    FUZZ_CHECK(whole.lines == cut.lines);
    FUZZ_CHECK(whole.ended == cut.ended);
    RouteTrace trace;
    trace.pings_per_hop = 3;
    for (const std::string& line : whole.lines) {
      int32_t value = 0;
      std::string_view rest;
      if (ClassifyRouteLine(line, &value, &rest) == RouteLineKind::kRoute) {
        ApplyRouteLine(rest, &trace);
      }
    }
    FUZZ_CHECK(trace.hops.size() <= 255);
    FUZZ_CHECK(trace.hop_count <= 255);
    FUZZ_CHECK(trace.entered_name.size() <= kMaxRouteText);
    for (size_t i = 0; i < trace.hops.size(); ++i) {
      const auto& hop = trace.hops[i];
      FUZZ_CHECK(hop.number == static_cast<int32_t>(i) + 1);
      FUZZ_CHECK(hop.name.size() <= kMaxRouteText && hop.geo.size() <= kMaxRouteText &&
                 hop.nwho.size() <= kMaxRouteText);
      FUZZ_CHECK(hop.loss <= 1000);
    }
  }
  return 0;
}
