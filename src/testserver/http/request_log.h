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

#include "base/thread_annotations.h"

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

// Notes of refusals whose answer is a 200 (a ticket of "MAX") or none at all (a report that
// cannot be stored now), so that the log and the metrics still see them as refusals.
inline constexpr std::string_view kTicketRefused = "ticket refused";
inline constexpr std::string_view kTicketRefusedDraining = "ticket refused: draining";
inline constexpr std::string_view kStoreUnavailable = "store unavailable";

// "2024-05-01T10:00:00.123Z 127.0.0.1 GET /plimsek/PlimsekServer/pkz 200 312B 0ms" with
// " (note)" appended when there is a note.
std::string FormatRequestLine(const RequestLogEntry& entry);

// "2024-05-01T10:00:00.123Z plimsek-server: <message>": the server's own events (its store
// going away, a stop) among the request lines.
std::string FormatEventLine(std::string_view message);

// Writes a line and a line end to standard error in one piece.
void StderrSink(std::string_view line);

// The request log in a file: lines appended whole, the file reopened on request (after a
// rotation moved it away, on SIGHUP). Thread safety: any thread. Failure: Open and Reopen
// answer false with words (a failed reopen keeps the old file); a failed write is dropped.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool Open(const std::string& path, std::string* error);
  bool Reopen(std::string* error);
  void Write(std::string_view line);

 private:
  Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);
  int fd_ GUARDED_BY(mutex_) = -1;
};

}  // namespace zorvi::testserver
