/*
 * Checks ClassifyLogEntry against a table of log entries covering each service's kinds of line,
 * and checks ReasonLabel and PluginLabel against inputs that must or must not become labels. Each
 * Case pairs an entry with the observation expected from it. The loop compares every field and
 * names a failing entry by its method, target, status and note, so one run reports all mismatches
 * instead of stopping at the first.
 */
#include "testserver/admin/log_classifier.h"

#include <gtest/gtest.h>

namespace zorvi::testserver {
namespace {

// One expected observation. rate records only whether a rate exists; its value is checked once,
// after the loop, for a single entry.
struct Case {
  RequestLogEntry entry;
  std::optional<TestKind> ended;
  std::string failure;
  std::optional<Direction> direction;
  bool rate;
  std::string refusal;
};

TEST(LogClassifier, EachServicesLinesAsTheMetricsCountThem) {
  using K = TestKind;
  using D = Direction;
  // In each entry, the fourth to sixth values are the status, the bytes and the duration in ms, as
  // the rate check after the loop shows with 1000 bytes in 10 ms. The table covers edge cases.
  // "stopping" is a failure even at status 200, so it has no rate. "no-data" observes nothing. A
  // voip-download 503 is a refusal, while a voip-upload 408 is an idle failure. A 200 ticket line
  // without a note observes nothing. A 404 without a note is not a refusal.
  const Case cases[] = {
      // Raw speed ports: the end word decides.
      {{"1.2.3.4", "TCP", "download", 200, 1000, 10, "STOP"},
       K::kSpeedDownload,
       "",
       D::kDownload,
       true,
       ""},
      {{"1.2.3.4", "TCP", "download", 200, 1000, 10, "closed"},
       K::kSpeedDownload,
       "",
       D::kDownload,
       true,
       ""},
      {{"1.2.3.4", "TCP", "download", 200, 5, 10, "stopping"},
       K::kSpeedDownload,
       "stopping",
       D::kDownload,
       false,
       ""},
      {{"1.2.3.4", "TCP", "upload", 200, 9, 3, "complete"},
       K::kSpeedUpload,
       "",
       D::kUpload,
       true,
       ""},
      {{"1.2.3.4", "TCP", "upload", 400, 9, 3, "bad-header"},
       K::kSpeedUpload,
       "bad-header",
       D::kUpload,
       false,
       ""},
      {{"1.2.3.4", "TCP", "upload", 200, 0, 3, "no-data"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       ""},
      // The HTTP speed paths, also in the absolute form.
      {{"1.2.3.4", "GET", "/plimsek/data.bin", 200, 800, 8, ""},
       K::kSpeedDownload,
       "",
       D::kDownload,
       true,
       ""},
      {{"1.2.3.4", "GET", "http://h:8080/plimsek/data.bin?x=1", 200, 800, 8, ""},
       K::kSpeedDownload,
       "",
       D::kDownload,
       true,
       ""},
      {{"1.2.3.4", "POST", "/plimsek/llplugin/speed/uploadtest?uploadid=1&to=5", 200, 800, 8, ""},
       K::kSpeedUpload,
       "",
       D::kUpload,
       true,
       ""},
      {{"1.2.3.4", "POST", "/plimsek/llplugin/speed/uploadtest?uploadid=9", 404, 18, 0,
        "unknown upload id"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "unknown upload id"},
      // Capacity and VoIP streams.
      {{"1.2.3.4", "UDP", "downstream", 200, 12000, 100, "10 of 10 packets at 100 pps"},
       K::kCapacityDownstream,
       "",
       D::kDownload,
       false,
       ""},
      {{"1.2.3.4", "UDP", "downstream", 200, 1200, 10, "1 of 10 packets at 100 pps, stopped"},
       K::kCapacityDownstream,
       "stopped",
       D::kDownload,
       false,
       ""},
      {{"1.2.3.4", "UDP", "upstream", 400, 0, 0, "over the bandwidth limit"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "over the bandwidth limit"},
      {{"1.2.3.4", "UDP", "voip-upload", 200, 50, 1000, "50/50, spread mean 3us p99 9us max 9us"},
       K::kVoipUpload,
       "",
       std::nullopt,
       false,
       ""},
      {{"1.2.3.4", "UDP", "voip-upload", 408, 5, 1000, "5/50"},
       K::kVoipUpload,
       "idle",
       std::nullopt,
       false,
       ""},
      {{"1.2.3.4", "UDP", "voip-upload", 400, 0, 0, "limits"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "limits"},
      {{"1.2.3.4", "UDP", "voip-download", 503, 0, 0, "busy"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "busy"},
      {{"1.2.3.4", "UDP", "voip-download", 499, 3, 10, "3/50"},
       K::kVoipDownload,
       "stopped",
       std::nullopt,
       false,
       ""},
      {{"1.2.3.4", "SIP", "INVITE", 200, 100, 0, ""}, std::nullopt, "", std::nullopt, false, ""},
      // Firewall and route: served, or refused with the answer's words.
      {{"1.2.3.4", "GET", "/plimsek/plugin/firewall/openport?port=5000", 200, 10, 0, ""},
       K::kFirewall,
       "",
       std::nullopt,
       false,
       ""},
      {{"1.2.3.4", "GET", "/plimsek/plugin/firewall/openport?port=5", 200, 22, 0,
        "port not allowed"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "port not allowed"},
      {{"1.2.3.4", "GET", "/plimsek/plugin/route/applet/trace?url=1.2.3.4", 200, 90, 900, ""},
       K::kRoute,
       "",
       std::nullopt,
       false,
       ""},
      {{"1.2.3.4", "GET", "/plimsek/plugin/route/applet/trace?url=9.9.9.9", 403, 40, 0,
        "tracing to this address is not allowed"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "tracing to this address is not allowed"},
      // Refusals that are answered 200 or not at all, and those of the HTTP layer.
      {{"1.2.3.4", "GET", "/plimsek/PlimsekServer/ticket", 200, 3, 0, "ticket refused: draining"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "draining"},
      {{"1.2.3.4", "GET", "/plimsek/PlimsekServer/ticket/x", 200, 3, 0, "ticket refused"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "ticket refused"},
      {{"1.2.3.4", "GET", "/plimsek/PlimsekServer/ticket", 200, 5, 0, ""},
       std::nullopt,
       "",
       std::nullopt,
       false,
       ""},
      {{"1.2.3.4", "POST", "/plimsek/PlimsekServer/report", 503, 0, 5000,
        "store unavailable: cannot connect to postgresql://db/x: Connection refused"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "store unavailable"},
      {{"1.2.3.4", "-", "-", 503, 21, 0, "too many connections"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "too many connections"},
      {{"1.2.3.4", "GET", "/x", 408, 21, 0, "request head not complete in time"},
       std::nullopt,
       "",
       std::nullopt,
       false,
       "request head not complete in time"},
      {{"1.2.3.4", "GET", "/plimsek/missing", 404, 10, 0, ""},
       std::nullopt,
       "",
       std::nullopt,
       false,
       ""},
  };
  // The name is only for failure messages, so a mismatch points at its entry.
  for (const Case& c : cases) {
    const std::string name = c.entry.method + " " + c.entry.target + " " +
                             std::to_string(c.entry.status) + " " + c.entry.note;
    const LogObservation o = ClassifyLogEntry(c.entry);
    EXPECT_EQ(o.ended, c.ended) << name;
    EXPECT_EQ(o.failure, c.failure) << name;
    EXPECT_EQ(o.direction, c.direction) << name;
    // Only the rate's presence is compared here. Failed transfers, streams and refusals must all
    // have none.
    EXPECT_EQ(o.rate_bps.has_value(), c.rate) << name;
    EXPECT_EQ(o.refusal, c.refusal) << name;
    // Bytes are compared only when a direction was observed, that is for speed transfers and
    // capacity streams. VoIP and refusal lines leave bytes unchecked.
    if (o.direction) {
      EXPECT_EQ(o.bytes, c.entry.bytes) << name;
    }
  }
  // 1000 bytes in 10 ms: 800 kbit/s.
  EXPECT_DOUBLE_EQ(*ClassifyLogEntry({"p", "TCP", "download", 200, 1000, 10, "STOP"}).rate_bps,
                   800000.0);
}

// Notes are cut at ':' or '(' and trimmed. Notes with digits, with non-letter bytes, with nothing,
// or longer than 48 characters, like the 60 'a's, must all map to "other".
TEST(LogClassifier, ReasonsAreBoundedLabels) {
  const std::string long_note(60, 'a');
  const std::pair<const char*, const char*> cases[] = {
      {"too many connections", "too many connections"},
      {"store unavailable: cannot connect", "store unavailable"},
      {"handler failed: std::bad_alloc", "handler failed"},
      {"no ICMP socket (EPERM)", "no ICMP socket"},
      {"1 of 10 packets", "other"},
      {"\xff\xfe", "other"},
      {"", "other"},
      {long_note.c_str(), "other"},
  };
  // Streams each note into the message, so a failing case shows its input.
  for (const auto& [note, label] : cases) EXPECT_EQ(ReasonLabel(note), label) << note;
  EXPECT_EQ(PluginLabel("speed"), "speed");
  EXPECT_EQ(PluginLabel("dhcp"), "dhcp");
  // Names outside the fixed plugin list, including markup and the empty string, become "other", so
  // no new label values appear.
  EXPECT_EQ(PluginLabel("<script>"), "other");
  EXPECT_EQ(PluginLabel(""), "other");
}

}  // namespace
}  // namespace zorvi::testserver
