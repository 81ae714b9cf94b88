// The texts inside the agent's speed and efficiency messages, turned into typed values: a
// direction's result text, a progress text and a report-id text.
//
// The agent writes a value it could not measure as "error"; such a key is listed in
// `unmeasured` and its typed field stays empty, as does a field whose key never came. A value
// that is not a number where a number belongs counts as unmeasured too: the page cannot use it
// either way. Keys without a typed field (TCP counters, the speed-band summary, the
// retransmission and loss lists) are kept as they came in `extra`.
//
// Rates are the agent's Kbps (1000 bits per second), times milliseconds.
// Thread safety: pure functions. Failures: never; bad input gives empty fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::pagecli {

enum class Direction { kDownload, kUpload };

std::string_view DirectionName(Direction d);  // "download", "upload"

struct DirectionResult {
  // From "dir". The efficiency test sends none (it only measures the download), nor does a
  // speed direction that failed; see direction_sent.
  Direction direction = Direction::kDownload;
  bool direction_sent = false;
  std::optional<uint64_t> bandwidth_kbps;      // bw
  std::optional<double> qos_percent;           // qos
  std::optional<int64_t> line_kbps;            // line
  std::optional<int64_t> max_pause_ms;         // mp
  std::optional<int64_t> avg_pause_ms;         // ap
  std::optional<int64_t> route_kbps;           // route
  std::optional<int64_t> forced_idle_percent;  // fi
  std::optional<int64_t> line_to_achieved;     // auc (the speed test always sends 0)
  std::optional<double> concurrency;           // muc
  std::optional<std::string> transport;        // type: "socket" or "http"
  std::optional<int64_t> sessions;             // sktused
  std::optional<int64_t> mtu;                  // mtu, only from servers with TCP statistics
  std::optional<int64_t> rtt_min_ms;           // rmin
  std::optional<int64_t> rtt_avg_ms;           // ravg
  std::optional<int64_t> rtt_max_ms;           // rmax
  std::vector<int64_t> rtt_samples_ms;         // rsam
  size_t data_time_samples = 0;         // entries of dtt (the samples themselves are dropped)
  bool more_follows = false;            // init=01: another direction comes next
  std::vector<std::string> unmeasured;  // keys sent as "error" (or not a number), once each
  std::vector<std::pair<std::string, std::string>> extra;
};

// text: the result text after the "100" that opens the body of a result message, for example
// "&dir=d&bw=931400&qos=98.7&...". The RTT keys may come twice in one text (the agent appends
// the direction's summary after its samples, and after an RTT failure its "error" form comes
// first): the last occurrence counts.
DirectionResult ParseResultText(std::string_view text);

struct ProgressInfo {
  int percent = 0;
  std::optional<int64_t> kbps;         // cbw; the agent's -1 (not readable) gives none
  std::optional<Direction> direction;  // d=d / d=u; the efficiency test sends none
};

// percent_field: the three digits of field 1; text: field 2 ("cbw=931400&d=d", or empty).
// Empty when the percent is not three digits.
std::optional<ProgressInfo> ParseProgress(std::string_view percent_field, std::string_view text);

struct ReportInfo {
  std::optional<int64_t> report_id;            // repid; -1 when the agent could not post the report
  std::optional<int64_t> group_id;             // gid
  std::optional<std::string> connection_type;  // ct
  std::optional<bool> proxy;                   // pxy
  std::optional<int64_t> http_used;            // tot (efficiency only)
};

// text: the body of a report-id message, "&repid=12", "repid=12&gid=3&ct=...&pxy=0" or
// "&repid=12&tot=0".
ReportInfo ParseReportText(std::string_view text);

// Whole decimal numbers (an optional "-", then digits and nothing else); empty otherwise.
std::optional<int64_t> ParseInteger(std::string_view text);
std::optional<uint64_t> ParseUnsigned(std::string_view text);
// A decimal fraction ("98.7", "98.700000", "12"); empty otherwise.
std::optional<double> ParseFraction(std::string_view text);

}  // namespace zorvi::pagecli
