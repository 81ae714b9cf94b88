// zorvi-page route: the result texts, the tracker over a run's messages, the table, the JSON
// object and the command line.
#include <gtest/gtest.h>

#include "page/cli/command_line.h"
#include "page/cli/route_output.h"
#include "page/cli/route_result.h"
#include "page/cli/route_run.h"

namespace zorvi::pagecli {
namespace {

// Three hops: a named hop with min 1 and max 3 ms, a null hop with no address and -1 times, and a
// final hop with 33 % loss.
constexpr const char* kHops =
    "bi=yes&dir=from&address=127.0.0.1:9000&pph=3&hopdata=0,10.0.0.1,0,2,3,1,0,r1,-,-;"
    "1,-,1,-1,-1,-1,100,-,-,-;2,127.0.0.1,0,5,6,4,33,-,-,-;";

TEST(RouteResult, ParsesTheHopData) {
  const std::optional<RouteResult> r = ParseRouteResult(kHops);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->bidirectional);
  EXPECT_EQ(r->direction, "from");
  EXPECT_EQ(r->address, "127.0.0.1:9000");
  EXPECT_EQ(r->pings_per_hop, 3);
  ASSERT_EQ(r->hops.size(), 3u);
  EXPECT_EQ(r->hops[0].name, "r1");
  EXPECT_EQ(r->hops[0].min_ms, 1);
  EXPECT_EQ(r->hops[0].max_ms, 3);
  EXPECT_TRUE(r->hops[1].null_hop);
  EXPECT_EQ(r->hops[2].loss_percent, 33);
  // Text without the route keys is not a route result, so it yields no value.
  EXPECT_FALSE(ParseRouteResult("100&bw=1"));
  // An empty hop list is still a valid result, and malformed hop entries are skipped rather than
  // failing the whole parse.
  EXPECT_EQ(ParseRouteResult("bi=no&dir=to&address=x&pph=1&hopdata=")->hops.size(), 0u);
  EXPECT_EQ(ParseRouteResult("bi=no&pph=1&hopdata=junk;1,2;x,a,b,c,d,e,f;")->hops.size(), 0u);
}

TEST(RouteResult, Table) {
  // Hops are numbered from 1; a null hop shows "*" in every column with 100 % loss; an empty name
  // leaves the line ending in the column gap.
  EXPECT_EQ(FormatRouteHops(*ParseRouteResult(kHops)),
            " hop  address            min    avg    max   loss  name\n"
            "   1  10.0.0.1             1      2      3     0%  r1\n"
            "   2  *                    *      *      *   100%  \n"
            "   3  127.0.0.1            4      5      6    33%  \n");
}

// Messages of a two-phase run: the first phase finishes with hops, audit and a report id, the
// second gets an error text from the agent before an empty result, and the last message ends the
// run.
std::vector<std::string> TwoPhases() {
  return {
      "%%010100010100020000",
      std::string("%%010100010401020023050") + kHops,
      "%%010100010401020023100",
      std::string("%%010100010701020000") + kHops,
      "%%010100015001020000&ad=audit one",
      "%%030100012001020000&repid=11",
      "%%010100010100020000",
      "%%010100040001020000The test could not open a socket. This is likely due to lack of admin "
      "privileges. Please restart the Zorvi with admin privileges.",
      "%%010100010401020023100",
      "%%010100010701020000bi=yes&dir=to&address=127.0.0.1&pph=3&hopdata=",
      "%%030100012001020000&repid=-1",
  };
}

TEST(RouteTracker, FollowsBothPhasesAndAnErrorInTheSecond) {
  ParamList params = {{"testtype", "route"}, {"testto", "127.0.0.1:9000"}};
  RouteTracker tracker(params);
  std::vector<std::string> messages = TwoPhases();
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    // Every message but the last must leave the tracker running; only the final one finishes it.
    EXPECT_EQ(tracker.Feed(messages[i]), RouteTracker::Phase::kRunning) << messages[i];
  }
  EXPECT_EQ(tracker.Feed(messages.back()), RouteTracker::Phase::kDone);
  const RouteOutcome o = tracker.Outcome();
  // One failed phase makes the whole run an agent error with code 400, although the first phase
  // succeeded; each phase still keeps its own result and report id, including -1.
  EXPECT_EQ(o.status, RunStatus::kAgentError);
  EXPECT_EQ(o.error_code, 400);
  ASSERT_EQ(o.phases.size(), 2u);
  EXPECT_TRUE(o.phases[0].server_trace);
  ASSERT_TRUE(o.phases[0].result);
  EXPECT_EQ(o.phases[0].result->hops.size(), 3u);
  EXPECT_EQ(o.phases[0].audit.value_or(""), "audit one");
  EXPECT_EQ(o.phases[0].report->report_id, 11);
  ASSERT_TRUE(o.phases[1].result);
  EXPECT_TRUE(o.phases[1].result->hops.empty());
  EXPECT_EQ(o.phases[1].report->report_id, -1);

  const nlohmann::json j = RouteOutcomeToJson(o, "ws://a", "s");
  EXPECT_EQ(j["status"], "agent_error");
  // In JSON a null hop's address is null, and the second phase's trace is named client_to_address.
  EXPECT_EQ(j["phases"][0]["hops"][1]["address"], nullptr);
  EXPECT_EQ(j["phases"][0]["hops"][2]["avg_ms"], 5);
  EXPECT_EQ(j["phases"][0]["report_id"], 11);
  EXPECT_EQ(j["phases"][1]["trace"], "client_to_address");
}

TEST(RouteTracker, OnePhaseAndRefusedParameters) {
  // One way from the client gives a single phase that is not the server's trace.
  RouteTracker one({{"bidirectional", "no"}, {"tracefrom", "CLIENT"}});
  ASSERT_EQ(one.phases().size(), 1u);
  EXPECT_FALSE(one.phases()[0].server_trace);
  one.Feed("%%010100010100020000");
  one.Feed(std::string("%%010100010701020000") + kHops);
  EXPECT_EQ(one.Feed("%%030100012001020000&repid=5"), RouteTracker::Phase::kDone);
  EXPECT_EQ(one.Outcome().status, RunStatus::kOk);

  RouteTracker refused({});
  // Refused parameters leave the tracker lingering instead of done; the outcome becomes
  // agent_error only after LingerEnded.
  EXPECT_EQ(refused.Feed("%%010100040001020000The parameters used for the test are invalid."),
            RouteTracker::Phase::kLingering);
  refused.LingerEnded();
  EXPECT_EQ(refused.Outcome().status, RunStatus::kAgentError);

  RouteTracker unknown({});
  unknown.Feed("%%010100010201020000");
  unknown.Feed("%%010100010701020000");
  EXPECT_EQ(unknown.Feed("%%010100012001020000"), RouteTracker::Phase::kDone);
  EXPECT_EQ(unknown.Outcome().status, RunStatus::kUnknownTestType);

  // Reaching the time limit mid-run yields kTimedOut.
  RouteTracker timed({});
  timed.Feed("%%010100010100020000");
  timed.TimeLimitReached();
  EXPECT_EQ(timed.Outcome().status, RunStatus::kTimedOut);
}

TEST(RouteCommandLine, OptionsBecomePageParameters) {
  const char* argv[] = {"zorvi-page",      "route",       "--server",    "127.0.0.1:9000",
                        "--pings-per-hop", "3",           "--one-way",   "--from-client",
                        "--address",       "10.0.0.9:80", "--null-hops", "2",
                        "--json"};
  const CliRequest r = ParseCommandLine(static_cast<int>(std::size(argv)), argv);
  ASSERT_TRUE(r.run) << r.err_text;
  ASSERT_EQ(r.test.kind, TestKind::kRoute);
  // Parameters follow a fixed order: testtype and testto first, then the given options; substr(20)
  // skips the request's leading 20 characters. --address becomes defaultaddress.
  EXPECT_EQ(BuildTestRequest(r.params).substr(20),
            "testtype=route&testto=127.0.0.1:9000&pingsperhop=3&nullhop=2&bidirectional=no"
            "&tracefrom=CLIENT&defaultaddress=10.0.0.9:80");
  EXPECT_TRUE(r.json);
  // Too large, negative and non-numeric values all stop the run with exit code 2.
  for (const char* bad : {"5000", "-1", "x"}) {
    const char* refused[] = {"zorvi-page", "route", "--server", "s", "--pings-per-hop", bad};
    const CliRequest e = ParseCommandLine(6, refused);
    EXPECT_FALSE(e.run) << bad;
    EXPECT_EQ(e.exit_code, 2) << bad;
  }
  const char* no_server[] = {"zorvi-page", "route"};
  // --server is required, so a bare "route" does not run.
  EXPECT_FALSE(ParseCommandLine(2, no_server).run);
  // With no parameters the derived default limit still exceeds one minute.
  EXPECT_GT(RouteTimeoutMs({}), 60000);
}

}  // namespace
}  // namespace zorvi::pagecli
