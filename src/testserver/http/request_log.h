// One log line per request: when, from where, method, path, status, answer size, duration.
//
// Paths come from the network and may hold anything (the agent's log upload carries whole page
// messages), so they are escaped and cut before they reach a terminal.
//
// Thread safety: FormatRequestLine is pure; StderrSink serialises its writes and may be called
// from any thread. Failure: none (a failed write to standard error is dropped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::testserver {

struct RequestLogEntry {
  std::string peer;    // dotted client address
  std::string method;  // "-" when the request line could not be read
  std::string target;  // raw request target, "-" when unknown
  int status = 0;
  uint64_t bytes = 0;  // answer body bytes
  int64_t duration_ms = 0;
  std::string note;  // why a request was refused, empty otherwise
};

inline constexpr size_t kLoggedTargetLength = 160;

// "2024-05-01T10:00:00.123Z 127.0.0.1 GET /plimsek/PlimsekServer/pkz 200 312B 0ms" with
// " (note)" appended when there is a note.
std::string FormatRequestLine(const RequestLogEntry& entry);

// Writes a line and a line end to standard error in one piece.
void StderrSink(std::string_view line);

}  // namespace zorvi::testserver
