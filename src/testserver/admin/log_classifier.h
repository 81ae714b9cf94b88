// What a request log line says about the server's work, for its metrics: which kind of test
// transfer ended, whether it failed and why, how many bytes it moved which way and at what
// rate, or which refusal it was. Every service writes one line per transfer, stream or request
// anyway, with its end or refusal in its own words; reading the metrics from those lines keeps
// each outcome named in one place.
//
// Reasons become label values: a note up to its first ':' or '(' when it is a short phrase of
// letters, blanks, '-' and '_' (the services' fixed words), "other" otherwise, so that texts
// from the network or with numbers in them cannot make new series.
//
// Thread safety: pure, any thread. Failure: a line it does not know observes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testserver/common/service_events.h"
#include "testserver/http/request_log.h"

namespace zorvi::testserver {

enum class Direction { kDownload, kUpload };  // server → client, client → server

struct LogObservation {
  std::optional<TestKind> ended;  // a test transfer, stream, port or trace ended
  std::string failure;            // ...and failed for this reason (empty: it did its job)
  std::optional<Direction> direction;
  uint64_t bytes = 0;              // payload moved that way
  std::optional<double> rate_bps;  // a speed transfer's measured rate, bits per second
  std::string refusal;             // a request refused, for this reason
};

LogObservation ClassifyLogEntry(const RequestLogEntry& entry);

std::string ReasonLabel(std::string_view note);

// A report's plugin as a label: the agent's known plugins, else "other".
std::string PluginLabel(std::string_view plugin);

}  // namespace zorvi::testserver
