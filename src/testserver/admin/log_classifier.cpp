/*
 * Maps one request log entry to a LogObservation by the entry's method. The cases are raw TCP
 * speed transfers, UDP capacity and VoIP streams, SIP lines that observe nothing, connection-level
 * lines with method "-", and otherwise HTTP requests sorted by their path. For each line it
 * decides whether a test ended and whether it failed, how many bytes moved which way and at what
 * rate, or which refusal was logged. Notes become labels only through ReasonLabel and plugin names
 * through PluginLabel, both falling back to "other".
 */
#include "testserver/admin/log_classifier.h"

#include <array>

namespace zorvi::testserver {
namespace {

// The paths whose requests are tests or refusals; matched here by text so that this reader
// needs none of the services.
constexpr std::string_view kDataPath = "/plimsek/data.bin";
constexpr std::string_view kUploadTestPath = "/plimsek/llplugin/speed/uploadtest";
constexpr std::string_view kOpenPortPath = "/plimsek/plugin/firewall/openport";
constexpr std::string_view kRouteTracePath = "/plimsek/plugin/route/applet/trace";
constexpr std::string_view kTicketPath = "/plimsek/PlimsekServer/ticket";
constexpr std::string_view kReportPath = "/plimsek/PlimsekServer/report";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The path of a request target: no query, no scheme and authority of the absolute form.
std::string_view PathOf(std::string_view target) {
  if (StartsWith(target, "http://") || StartsWith(target, "https://")) {
    const size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

// Bits per second is bytes × 8 × 1000 / ms, so 1000 bytes in 10 ms gives 800000. Zero bytes or a
// non-positive time give no rate, which also keeps the division away from zero.
std::optional<double> Rate(uint64_t bytes, int64_t ms) {
  if (ms <= 0 || bytes == 0) return std::nullopt;
  return static_cast<double>(bytes) * 8000.0 / static_cast<double>(ms);
}

// A raw speed transfer's end words: those that mean it did not end as the protocol says.
bool FailedSpeedEnd(std::string_view end) {
  constexpr std::array<std::string_view, 6> kFailed = {"time",  "close-early", "stopping",
                                                       "error", "over-limit",  "bad-header"};
  for (std::string_view failed : kFailed) {
    if (end == failed) return true;
  }
  return false;
}

// The rate is set only when failure is empty, so a failed transfer never adds a rate.
void Transfer(LogObservation* o, TestKind kind, Direction direction, const RequestLogEntry& e,
              std::string failure) {
  o->ended = kind;
  o->failure = std::move(failure);
  o->direction = direction;
  o->bytes = e.bytes;
  if (o->failure.empty()) o->rate_bps = Rate(e.bytes, e.duration_ms);
}

LogObservation Udp(const RequestLogEntry& e) {
  LogObservation o;
  const std::string_view what = e.target;
  if (what == "downstream" || what == "upstream") {
    // A capacity stream with status 400 or more is a refusal. Otherwise it ended, and ", stopped"
    // in the note marks it failed. Streams never get a rate.
    if (e.status >= 400) {
      o.refusal = ReasonLabel(e.note);
      return o;
    }
    o.ended = what == "downstream" ? TestKind::kCapacityDownstream : TestKind::kCapacityUpstream;
    o.direction = what == "downstream" ? Direction::kDownload : Direction::kUpload;
    o.bytes = e.bytes;
    if (e.note.find(", stopped") != std::string::npos) o.failure = "stopped";
    return o;
  }
  if (what == "voip-upload" || what == "voip-download") {
    const TestKind kind = what == "voip-upload" ? TestKind::kVoipUpload : TestKind::kVoipDownload;
    // For VoIP, 400 is always a refusal, but 503 is a refusal only for a download. A 503 upload
    // goes on below and counts as ended with failure "evicted".
    if (e.status == 400 || (e.status == 503 && kind == TestKind::kVoipDownload)) {
      o.refusal = ReasonLabel(e.note);
      return o;
    }
    o.ended = kind;
    // Other statuses, such as 200, leave the failure empty.
    if (e.status == 408) o.failure = "idle";
    if (e.status == 503) o.failure = "evicted";
    if (e.status == 499) o.failure = "stopped";
    return o;
  }
  return o;
}

LogObservation Http(const RequestLogEntry& e) {
  LogObservation o;
  const std::string_view path = PathOf(e.target);
  // An empty note gives an empty failure rather than "other". On the speed paths, a 200 with a
  // note therefore counts as a failed transfer.
  const std::string failure = e.note.empty() ? "" : ReasonLabel(e.note);
  if (path == kDataPath && e.method == "GET") {
    if (e.status >= 400) {
      // Without a note, the refusal falls back to the status, for example "http 404".
      o.refusal = failure.empty() ? "http " + std::to_string(e.status) : failure;
    } else {
      Transfer(&o, TestKind::kSpeedDownload, Direction::kDownload, e, failure);
    }
    return o;
  }
  // The upload path is matched for any method, unlike the data path, which needs GET.
  if (path == kUploadTestPath) {
    if (e.status >= 400) {
      o.refusal = failure.empty() ? "http " + std::to_string(e.status) : failure;
    } else {
      Transfer(&o, TestKind::kSpeedUpload, Direction::kUpload, e, failure);
    }
    return o;
  }
  if (path == kOpenPortPath || path == kRouteTracePath) {
    // Here any note means a refusal, even at status 200.
    if (e.status >= 400 || !e.note.empty()) {
      o.refusal = failure.empty() ? "http " + std::to_string(e.status) : failure;
    } else {
      o.ended = path == kOpenPortPath ? TestKind::kFirewall : TestKind::kRoute;
    }
    return o;
  }
  // Ticket refusals are found by the note's prefix, whatever the status, and any path starting
  // with the ticket path counts.
  if (StartsWith(path, kTicketPath) && StartsWith(e.note, kTicketRefused)) {
    o.refusal = e.note == kTicketRefusedDraining ? "draining" : "ticket refused";
    return o;
  }
  if (path == kReportPath && StartsWith(e.note, kStoreUnavailable)) {
    o.refusal = std::string(kStoreUnavailable);
    return o;
  }
  // Any other HTTP line counts only as a refusal, and only with both an error status and a note. A
  // 404 without a note observes nothing.
  if (e.status >= 400 && !e.note.empty()) o.refusal = failure;
  return o;
}

}  // namespace

std::string ReasonLabel(std::string_view note) {
  // Cuts at the first ':' or '(', trims blanks, and keeps the rest only if it is 1 to 48
  // characters of letters, blank, '-' or '_'. For example, "no ICMP socket (EPERM)" gives "no ICMP
  // socket", and "1 of 10 packets" gives "other" because of its digits.
  note = note.substr(0, note.find_first_of(":("));
  while (!note.empty() && note.back() == ' ') note.remove_suffix(1);
  while (!note.empty() && note.front() == ' ') note.remove_prefix(1);
  if (note.empty() || note.size() > 48) return "other";
  for (char c : note) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' || c == '_';
    if (!word) return "other";
  }
  return std::string(note);
}

std::string PluginLabel(std::string_view plugin) {
  constexpr std::array<std::string_view, 9> kPlugins = {
      "speed", "act", "capacity", "voip", "firewall", "route", "dhcp", "error", "video"};
  for (std::string_view known : kPlugins) {
    if (plugin == known) return std::string(known);
  }
  return "other";
}

LogObservation ClassifyLogEntry(const RequestLogEntry& e) {
  // TCP lines are speed transfers only for the targets "download" and "upload". Other TCP targets
  // fall through to Http.
  if (e.method == "TCP" && (e.target == "download" || e.target == "upload")) {
    LogObservation o;
    if (e.note == "no-data") return o;  // the agent timing a connect: no test at all
    const bool download = e.target == "download";
    std::string failure;
    // A failure is labelled for status 400 or more or a failed end word. Other notes such as
    // "STOP" or "closed" leave the transfer successful with a rate.
    if (e.status >= 400 || FailedSpeedEnd(e.note)) failure = ReasonLabel(e.note);
    Transfer(&o, download ? TestKind::kSpeedDownload : TestKind::kSpeedUpload,
             download ? Direction::kDownload : Direction::kUpload, e, std::move(failure));
    return o;
  }
  if (e.method == "UDP") return Udp(e);
  // SIP lines never observe anything.
  if (e.method == "SIP") return {};
  // Lines with method "-" carry no request, so only their note, if any, becomes a refusal.
  if (e.method == "-") {
    LogObservation o;
    if (!e.note.empty()) o.refusal = ReasonLabel(e.note);
    return o;
  }
  return Http(e);
}

}  // namespace zorvi::testserver
