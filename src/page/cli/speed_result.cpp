/*
 * Parses the agent's key=value texts into result, progress and report records, and supplies the
 * strict number parsers they use. Each numeric result field goes through SetNumber, which either
 * stores the value or clears the field and records the key in unmeasured. When a key repeats, its
 * last value decides both the field and whether the key stays unmeasured. Keys the parser does not
 * know are kept in order in extra.
 */
#include "page/cli/speed_result.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adds a key at most once, so a key repeated with bad values is listed once.
void MarkUnmeasured(DirectionResult* r, const std::string& key) {
  if (std::find(r->unmeasured.begin(), r->unmeasured.end(), key) == r->unmeasured.end()) {
    r->unmeasured.push_back(key);
  }
}

// A later value of the same key replaces an earlier one, so "error" that is followed by a
// number is no longer unmeasured.
void ClearUnmeasured(DirectionResult* r, const std::string& key) {
  r->unmeasured.erase(std::remove(r->unmeasured.begin(), r->unmeasured.end(), key),
                      r->unmeasured.end());
}

// For example, "bw=error&bw=5" first clears bandwidth_kbps and marks "bw", then stores 5 and
// removes the mark; the reverse order ends with the field empty and "bw" marked.
template <typename T, typename Parser>
void SetNumber(DirectionResult* r, const std::string& key, const std::string& value, Parser parse,
               std::optional<T>* field) {
  if (std::optional<T> v = parse(value)) {
    *field = *v;
    ClearUnmeasured(r, key);
  } else {
    field->reset();
    MarkUnmeasured(r, key);
  }
}

// Parses comma-separated integers. Any bad element, including the empty one in "1,,2" or after a
// trailing comma in "1,", fails the whole list: the result is empty and *ok is false. Empty text
// is a valid empty list.
std::vector<int64_t> ParseList(std::string_view text, bool* ok) {
  std::vector<int64_t> values;
  *ok = true;
  if (text.empty()) return values;
  for (;;) {
    const size_t comma = text.find(',');
    const std::optional<int64_t> v = ParseInteger(text.substr(0, comma));
    if (!v) {
      *ok = false;
      return {};
    }
    values.push_back(*v);
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// Any value other than kUpload reads as download.
std::string_view DirectionName(Direction d) {
  return d == Direction::kUpload ? "upload" : "download";
}

// from_chars must consume the whole text, so "12x", " 12" and "+12" fail, and an out-of-range
// value sets an error code and fails too.
std::optional<int64_t> ParseInteger(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  if (text.empty()) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  // A leading '-' is rejected before from_chars is called.
  if (text.empty() || text.front() == '-') return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<double> ParseFraction(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  if (text.empty()) return std::nullopt;
  // chars_format::fixed takes plain decimals such as "98.7". With "1e3" it stops at 'e' and the
  // end check fails. isfinite rejects inf and nan.
  const auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Keys are handled in the order they appear, so a later key can undo an earlier one, as described
// for SetNumber.
DirectionResult ParseResultText(std::string_view text) {
  DirectionResult r;
  for (const auto& [key, value] : page::SplitParams(text)) {
    if (key == "dir") {
      // "d" / "u" from the speed test, "down" / "up" from the capacity test.
      if (value == "u" || value == "d" || value == "up" || value == "down") {
        // Only the first letter decides, so "u" and "up" both give upload. Any other value leaves
        // direction_sent false, and RunTracker then names the result itself.
        r.direction = value[0] == 'u' ? Direction::kUpload : Direction::kDownload;
        r.direction_sent = true;
      }
    } else if (key == "bw") {
      SetNumber(&r, key, value, ParseUnsigned, &r.bandwidth_kbps);
    } else if (key == "qos") {
      SetNumber(&r, key, value, ParseFraction, &r.qos_percent);
    } else if (key == "line") {
      SetNumber(&r, key, value, ParseInteger, &r.line_kbps);
    } else if (key == "mp") {
      SetNumber(&r, key, value, ParseInteger, &r.max_pause_ms);
    } else if (key == "ap") {
      SetNumber(&r, key, value, ParseInteger, &r.avg_pause_ms);
    } else if (key == "route") {
      SetNumber(&r, key, value, ParseInteger, &r.route_kbps);
    } else if (key == "fi") {
      SetNumber(&r, key, value, ParseInteger, &r.forced_idle_percent);
    } else if (key == "auc") {
      SetNumber(&r, key, value, ParseInteger, &r.line_to_achieved);
    } else if (key == "muc") {
      SetNumber(&r, key, value, ParseFraction, &r.concurrency);
    } else if (key == "type") {
      if (value == "socket" || value == "http") {
        r.transport = value;
        ClearUnmeasured(&r, key);
      } else {
        r.transport.reset();
        MarkUnmeasured(&r, key);
      }
    } else if (key == "sktused") {
      SetNumber(&r, key, value, ParseInteger, &r.sessions);
    } else if (key == "mtu") {
      SetNumber(&r, key, value, ParseInteger, &r.mtu);
    } else if (key == "rmin") {
      SetNumber(&r, key, value, ParseInteger, &r.rtt_min_ms);
    } else if (key == "ravg") {
      SetNumber(&r, key, value, ParseInteger, &r.rtt_avg_ms);
    } else if (key == "rmax") {
      SetNumber(&r, key, value, ParseInteger, &r.rtt_max_ms);
    } else if (key == "rsam") {
      bool ok = false;
      std::vector<int64_t> samples = ParseList(value, &ok);
      if (ok) {
        r.rtt_samples_ms = std::move(samples);
        ClearUnmeasured(&r, key);
      } else {
        r.rtt_samples_ms.clear();
        MarkUnmeasured(&r, key);
      }
    } else if (key == "rnum" || key == "dtb") {
      // rnum is the count of rsam, dtb the data-times bytes: nothing to keep but "error".
      if (value == "error") MarkUnmeasured(&r, key);
    } else if (key == "dtt") {
      // Only the number of dtt samples is kept; a bad list gives 0 and marks the key.
      bool ok = false;
      const size_t n = ParseList(value, &ok).size();
      r.data_time_samples = ok ? n : 0;
      if (!ok) MarkUnmeasured(&r, key);
    } else if (key == "init") {
      // Any value other than "01", or no init key at all, marks this result as the last.
      r.more_follows = value == "01";
    } else if (key == "tr") {
      // Always 1: the page's marker that a result text follows.
    } else {
      r.extra.emplace_back(key, value);
    }
  }
  return r;
}

std::optional<ProgressInfo> ParseProgress(std::string_view percent_field, std::string_view text) {
  // The field must be exactly three characters of digits. "050" gives 50, while "5" and "-50" both
  // return nullopt.
  if (percent_field.size() != 3) return std::nullopt;
  const std::optional<uint64_t> percent = ParseUnsigned(percent_field);
  if (!percent) return std::nullopt;
  ProgressInfo p;
  p.percent = static_cast<int>(*percent);
  for (const auto& [key, value] : page::SplitParams(text)) {
    if (key == "cbw") {
      const std::optional<int64_t> kbps = ParseInteger(value);
      // A negative or unparsable cbw clears kbps even if an earlier cbw had set it.
      p.kbps = kbps && *kbps >= 0 ? kbps : std::nullopt;
    } else if (key == "d") {
      // Values other than "d" and "u" leave the direction as it was.
      if (value == "d") p.direction = Direction::kDownload;
      if (value == "u") p.direction = Direction::kUpload;
    }
  }
  return p;
}

ReportInfo ParseReportText(std::string_view text) {
  ReportInfo info;
  for (const auto& [key, value] : page::SplitParams(text)) {
    if (key == "repid") {
      // An unparsable repid leaves report_id empty. That is not equal to -1, so RunTracker's
      // report warning does not fire.
      info.report_id = ParseInteger(value);
    } else if (key == "gid") {
      info.group_id = ParseInteger(value);
    } else if (key == "ct") {
      info.connection_type = value;
    } else if (key == "pxy") {
      // Values other than "0" and "1" leave proxy unset.
      if (value == "0" || value == "1") info.proxy = value == "1";
    } else if (key == "tot") {
      info.http_used = ParseInteger(value);
    }
  }
  return info;
}

}  // namespace zorvi::pagecli
