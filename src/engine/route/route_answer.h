// Reading a test server's trace answer: the body is split into lines (descrambled first when
// the answer is marked octet-stream), and each line is applied to the trace.
//
// Lines: "eof" (any case) ends the answer; "dnstime=" the server's name resolution time;
// "percent=" its progress; "locations=" is ignored; "route=" the route so far:
//   destination,entered name,from address or -,(number),hop;hop;...
// with one comma-separated field per hop holding ';'-separated values:
//   hop number;address;avg ms;min ms;max ms;(ignored);loss %;name;nwho;geo
// A hop number of 900 or more stands for the previous hop number of the line + 1 (the server's
// gap and destination records). Each hop fills the record of its number (records up to it are
// made as needed and the hop count is raised to it); a positive average at the destination's
// address marks the destination hop; a loss above 0 is kept ×10 (per mille).
//
// Bad input: a line longer than kMaxRouteAnswerLine is dropped whole; numbers that do not read
// count as -1; hop numbers beyond 255 and texts beyond kMaxRouteText are cut off, so that no
// answer can make the trace hold more than 255 records of bounded size.
//
// Thread safety: a reader belongs to one trace and one thread; ApplyRouteLine writes the trace
// the caller has locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/route/route_descrambler.h"
#include "engine/route/route_hops.h"

namespace zorvi::engine {

inline constexpr size_t kMaxRouteAnswerLine = size_t{64} * 1024;
inline constexpr size_t kMaxRouteText = 256;

class RouteAnswerReader {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  // Clears the partial line, the descrambler and the end mark.
  void Reset();
  // Feeds one piece of the body. Answers true once a line starting with "eof" was read; the
  // rest of the answer is then ignored.
  bool Feed(std::string_view piece, bool octet, const LineHandler& handle);
  bool ended() const { return ended_; }

 private:
  void TakeText(std::string_view text, const LineHandler& handle);

  RouteDescrambler descrambler_;
  std::string line_;
  bool skipping_ = false;  // inside a line that grew too long
  bool ended_ = false;
};

enum class RouteLineKind { kEof, kDnsTime, kPercent, kRoute, kOther };

// What a line is; *value receives the number of a dnstime= or percent= line (-1 when it does
// not read) and *rest the text after "route=".
RouteLineKind ClassifyRouteLine(std::string_view line, int32_t* value, std::string_view* rest);

// Applies the text after "route=" to the trace.
void ApplyRouteLine(std::string_view fields, RouteTrace* trace);

}  // namespace zorvi::engine
