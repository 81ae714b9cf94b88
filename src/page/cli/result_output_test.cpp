/*
 * Checks the two renderings of a RunOutcome: the people's table from FormatResultTable and the
 * --json object from OutcomeToJson. Each case builds its outcome by feeding canned agent messages
 * from the fixture through a RunTracker and then closing the connection, so the expectations also
 * depend on how messages are classified and tracked. Table cases compare whole strings, padding
 * included; JSON cases compare key sets and chosen values.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "page/cli/agent_messages_fixture.h"
#include "page/cli/result_json.h"
#include "page/cli/result_table.h"
#include "page/cli/run_tracker.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;
using nlohmann::json;

// The speed test tracks download then upload; every other kind here tracks download only, so its
// table has one column.
RunOutcome OutcomeOf(TestKind kind, const std::vector<std::string>& messages) {
  RunTracker t(kind, std::string(TestTypeName(kind)),
               kind == TestKind::kSpeed
                   ? std::vector<Direction>{Direction::kDownload, Direction::kUpload}
                   : std::vector<Direction>{Direction::kDownload});
  for (const std::string& m : messages) t.Feed(ClassifyAgentMessage(m));
  // Closing the connection after the last message makes the tracker settle an outcome even when
  // the messages stop early, which the dropped-connection case relies on.
  t.ConnectionClosed();
  return t.Outcome();
}

// Key names of one object level, so a test can compare the whole key set regardless of order or
// values.
std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Every column is 16 characters apart: the widest cell, "950.00 Mbit/s", is 13 wide plus the
// 3-space gap. The MTU and Sessions rows appear because one direction has a value; Route speed
// shows because it is always printed.
TEST(ResultTableTest, TwoDirections) {
  EXPECT_EQ(FormatResultTable(OutcomeOf(TestKind::kSpeed, TwoDirectionRun())),
            "                  download        upload\n"
            "Bandwidth         931.40 Mbit/s   412.03 Mbit/s\n"
            "QoS               98.7 %          99.1 %\n"
            "Line speed        950.00 Mbit/s   420.00 Mbit/s\n"
            "Max / avg pause   12 / 3 ms       8 / 2 ms\n"
            "Route speed       -               960.00 Mbit/s\n"
            "Sessions          1               1\n"
            "Transport         socket          socket\n"
            "RTT min/avg/max   1 / 2 / 4 ms    1 / 2 / 5 ms\n"
            "Forced idle       0 %             0 %\n"
            "Concurrency       1.5             1.0\n"
            "MTU               -               1500\n"
            "Report id         1234\n");
}

// A single column, the "Line / achieved" row that only efficiency runs get, and the group id after
// the report id; Sessions and MTU are missing because no direction had them.
TEST(ResultTableTest, EfficiencyWithGroup) {
  EXPECT_EQ(FormatResultTable(OutcomeOf(TestKind::kEfficiency, EfficiencyRun())),
            "                  download\n"
            "Bandwidth         900.00 Mbit/s\n"
            "QoS               97.5 %\n"
            "Line speed        950.00 Mbit/s\n"
            "Max / avg pause   10 / 2 ms\n"
            "Route speed       990.00 Mbit/s\n"
            "Transport         http\n"
            "RTT min/avg/max   1 / 2 / 3 ms\n"
            "Forced idle       1 %\n"
            "Concurrency       2.0\n"
            "Line / achieved   1\n"
            "Report id         77  (group 5)\n");
}

// Keys sent as "error" print "error", while values never sent print "-". RTT mixes both into
// "error / 3 / error ms", and the zeros from the second message fill the upload column as "0 / 0 /
// 0 ms". The optional rows vanish because all their cells are "-".
TEST(ResultTableTest, UnmeasuredAndMissingValues) {
  const RunOutcome o =
      OutcomeOf(TestKind::kSpeed,
                {"%%010100010701020000100&dir=d&bw=error&qos=error&line=error&mp=error&ap=error"
                 "&rmin=error&ravg=3&rmax=error&init=01",
                 "%%010100010701020000100&rmin=0&ravg=0&rmax=0",
                 "%%030100012001020000repid=5&gid=2&ct=WiFi&pxy=1"});
  EXPECT_EQ(FormatResultTable(o),
            "                  download               upload\n"
            "Bandwidth         error                  -\n"
            "QoS               error                  -\n"
            "Line speed        error                  -\n"
            "Max / avg pause   error                  -\n"
            "Route speed       -                      -\n"
            "Transport         -                      -\n"
            "RTT min/avg/max   error / 3 / error ms   0 / 0 / 0 ms\n"
            "Report id         5  (group 2)  connection: WiFi  via a proxy\n");
}

// No direction results and no report give an empty string, not a header line.
TEST(ResultTableTest, NothingToShow) {
  EXPECT_EQ(FormatResultTable(OutcomeOf(TestKind::kSpeed, UnknownTypeRun())), "");
}

// The full top-level key set is compared, so adding a key to the JSON means updating this list.
// 931400 Kbps must appear as 931.4 Mbit/s, data_time_samples is a count, and "extra" keeps the
// agent's raw text.
TEST(ResultJsonTest, ShapeOfATwoDirectionRun) {
  const json j = OutcomeToJson(OutcomeOf(TestKind::kSpeed, TwoDirectionRun()),
                               "ws://127.0.0.1:32658", "127.0.0.1:9000");
  EXPECT_EQ(Keys(j),
            (std::set<std::string>{"test", "ok", "status", "exit_code", "error", "agent", "server",
                                   "directions", "report", "audit", "warnings"}));
  EXPECT_EQ(j["test"], "speed");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_TRUE(j["error"].is_null());
  // The agent version is null here because the run reported none.
  EXPECT_EQ(j["agent"], (json{{"url", "ws://127.0.0.1:32658"}, {"version", nullptr}}));
  EXPECT_EQ(j["server"], "127.0.0.1:9000");
  ASSERT_EQ(j["directions"].size(), 2u);
  const json& down = j["directions"][0];
  EXPECT_EQ(Keys(down),
            (std::set<std::string>{"direction", "bandwidth_kbps", "bandwidth_mbps", "qos_percent",
                                   "line_kbps", "max_pause_ms", "avg_pause_ms", "route_kbps",
                                   "forced_idle_percent", "concurrency", "transport", "sessions",
                                   "mtu", "rtt_ms", "data_time_samples", "unmeasured", "extra"}));
  EXPECT_EQ(down["direction"], "download");
  EXPECT_EQ(down["bandwidth_kbps"], 931400);
  EXPECT_DOUBLE_EQ(down["bandwidth_mbps"].get<double>(), 931.4);
  EXPECT_DOUBLE_EQ(down["qos_percent"].get<double>(), 98.7);
  // The download direction has no route speed or MTU, so both are null rather than missing.
  EXPECT_TRUE(down["route_kbps"].is_null());
  EXPECT_TRUE(down["mtu"].is_null());
  EXPECT_EQ(down["rtt_ms"], (json{{"min", 1}, {"avg", 2}, {"max", 4}, {"samples", {1, 2, 4}}}));
  EXPECT_EQ(down["data_time_samples"], 3);
  EXPECT_EQ(down["unmeasured"], json::array());
  EXPECT_EQ(down["extra"]["sa"], "1000,12,931.4,98.0;500,1,450.0,2.0;");
  const json& up = j["directions"][1];
  EXPECT_EQ(up["direction"], "upload");
  EXPECT_EQ(up["route_kbps"], 960000);
  EXPECT_EQ(up["mtu"], 1500);
  EXPECT_EQ(up["extra"]["winupsent"], "3");
  EXPECT_EQ(j["report"], (json{{"id", 1234},
                               {"group_id", nullptr},
                               {"connection_type", nullptr},
                               {"proxy", nullptr},
                               {"http_used", nullptr}}));
  EXPECT_TRUE(j["audit"].get<std::string>().starts_with("\nSpeed Test Audit\n"));
  EXPECT_EQ(j["warnings"], json::array());
}

TEST(ResultJsonTest, FailureAndEfficiencyFields) {
  // A failed run: status agent_error with exit code 5 and agent code 400. The expected message is
  // the fixture text without its first 20 characters. Directions are still listed, with null
  // values, and one warning is kept.
  const json error = OutcomeToJson(OutcomeOf(TestKind::kSpeed, ServerUnreachableRun()), "u", "s");
  EXPECT_EQ(error["ok"], false);
  EXPECT_EQ(error["status"], "agent_error");
  EXPECT_EQ(error["exit_code"], 5);
  EXPECT_EQ(error["error"]["code"], 400);
  EXPECT_EQ(error["error"]["message"], std::string(kServerUnreachable).substr(20));
  EXPECT_TRUE(error["directions"][0]["bandwidth_kbps"].is_null());
  EXPECT_EQ(error["warnings"].size(), 1u);

  const json efficiency =
      OutcomeToJson(OutcomeOf(TestKind::kEfficiency, EfficiencyRun()), "u", "s");
  EXPECT_EQ(efficiency["test"], "efficiency");
  EXPECT_EQ(efficiency["directions"][0]["line_to_achieved"], 1);
  EXPECT_EQ(efficiency["report"]["group_id"], 5);
  EXPECT_EQ(efficiency["report"]["http_used"], 1);

  // A run that ends after only its start message is a dropped connection: the error has no code,
  // and report and audit are null.
  const json dropped = OutcomeToJson(OutcomeOf(TestKind::kSpeed, {kStartMessage}), "u", "s");
  EXPECT_EQ(dropped["status"], "connection_dropped");
  EXPECT_TRUE(dropped["error"]["code"].is_null());
  EXPECT_TRUE(dropped["report"].is_null());
  EXPECT_TRUE(dropped["audit"].is_null());
}

}  // namespace
}  // namespace zorvi::pagecli
