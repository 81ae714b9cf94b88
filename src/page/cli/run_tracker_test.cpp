/*
 * Checks RunTracker against the agent message sequences from the fixture. Each table case feeds
 * classified messages, checks the phase they reach, applies one ending and then checks the
 * outcome's status and its result and warning counts. Further tables cover how results are named
 * by "dir", by an announcement or by their place, and how a repeated result text counts as a
 * failed direction. The smaller tests check that the first error, the audit and the report are
 * kept, that the efficiency placeholders raise no warning, and that nothing counts after the end.
 */
#include "page/cli/run_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page/cli/agent_messages_fixture.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;
using Phase = RunTracker::Phase;

// The requested directions used by most cases, in the order that names results without "dir".
const std::vector<Direction> kBoth = {Direction::kDownload, Direction::kUpload};

// The tracker's ways for a wait to end, plus the end of the linger, which the tracker's private
// enum does not list.
enum class Ending { kNone, kClosed, kTimeLimit, kLingerEnded };

// One scenario: the messages fed, the phase expected just before the ending, then the expected
// status and the sizes of the outcome's results and warnings.
struct Case {
  const char* name;
  std::vector<std::string> messages;
  Ending ending;
  Phase phase_before_ending;
  RunStatus status;
  size_t results;
  size_t warnings;
};

RunTracker Feed(const Case& c) {
  RunTracker t(TestKind::kSpeed, "speed", kBoth);
  for (const std::string& m : c.messages) t.Feed(ClassifyAgentMessage(m));
  // The phase is checked before the ending is applied, so a case fails if its messages did not
  // leave the tracker where the ending is meant to act.
  EXPECT_EQ(t.phase(), c.phase_before_ending);
  switch (c.ending) {
    case Ending::kClosed:
      t.ConnectionClosed();
      break;
    case Ending::kTimeLimit:
      t.TimeLimitReached();
      break;
    case Ending::kLingerEnded:
      t.LingerEnded();
      break;
    case Ending::kNone:
      break;
  }
  return t;
}

// Truncates a run to its first n messages; the cases use size() - 1 to stop one message short of
// the whole run.
std::vector<std::string> Upto(std::vector<std::string> m, size_t n) {
  m.resize(n);
  return m;
}

TEST(RunTrackerTest, HowRunsEnd) {
  const std::vector<std::string> run = TwoDirectionRun();
  // These expectations follow the tracker's rules. A time limit while awaiting the report keeps
  // kOk with one warning, while a close at the same point gives kConnectionDropped with none. A
  // run stopped in kRunning reads as timed out whatever the ending, LingerEnded included. "one
  // failed direction of two" has both results but one without bandwidth.
  const Case cases[] = {
      {"a whole run", run, Ending::kNone, Phase::kDone, RunStatus::kOk, 2, 0},
      {"results, then the time limit before the report id", Upto(run, run.size() - 1),
       Ending::kTimeLimit, Phase::kAwaitingReport, RunStatus::kOk, 2, 1},
      {"results, then the connection closes", Upto(run, run.size() - 1), Ending::kClosed,
       Phase::kAwaitingReport, RunStatus::kConnectionDropped, 2, 0},
      {"first direction only, then the time limit", Upto(run, 14), Ending::kTimeLimit,
       Phase::kRunning, RunStatus::kTimedOut, 1, 0},
      {"closed in the middle", Upto(run, 9), Ending::kClosed, Phase::kRunning,
       RunStatus::kConnectionDropped, 0, 0},
      {"server unreachable", ServerUnreachableRun(), Ending::kNone, Phase::kDone,
       RunStatus::kAgentError, 2, 1},
      {"an error alone (initialisation), then the linger ends",
       {"Test Params: !!x", kServerUnreachable},
       Ending::kLingerEnded,
       Phase::kLingering,
       RunStatus::kAgentError,
       0,
       0},
      {"an error, then the connection closes",
       {kServerUnreachable},
       Ending::kClosed,
       Phase::kLingering,
       RunStatus::kAgentError,
       0,
       0},
      {"unknown test type", UnknownTypeRun(), Ending::kNone, Phase::kDone,
       RunStatus::kUnknownTestType, 0, 0},
      {"unknown test type, first message only", Upto(UnknownTypeRun(), 1), Ending::kLingerEnded,
       Phase::kLingering, RunStatus::kUnknownTestType, 0, 0},
      {"a result without bandwidth",
       {"%%010100010701020000100&bw=error&qos=error&rmin=1", kReportId},
       Ending::kNone,
       Phase::kDone,
       RunStatus::kMissingResults,
       1,
       0},
      {"a report id without any result",
       {kStartMessage, kReportId},
       Ending::kNone,
       Phase::kDone,
       RunStatus::kMissingResults,
       0,
       0},
      {"one failed direction of two",
       {"%%010100010701020000100&rmin=0&init=01", kUploadResult, kAudit, kReportId},
       Ending::kNone,
       Phase::kDone,
       RunStatus::kMissingResults,
       2,
       0},
      {"nothing at all", {}, Ending::kTimeLimit, Phase::kRunning, RunStatus::kTimedOut, 0, 0},
      {"the linger ending does not end a running test", Upto(run, 5), Ending::kLingerEnded,
       Phase::kRunning, RunStatus::kTimedOut, 0, 0},
  };
  // SCOPED_TRACE names the failing case in every assertion message inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunTracker t = Feed(c);
    const RunOutcome o = t.Outcome();
    EXPECT_EQ(o.status, c.status) << o.message;
    EXPECT_EQ(o.results.size(), c.results);
    EXPECT_EQ(o.warnings.size(), c.warnings);
    // Ties an empty message to kOk, since every other status sets one.
    EXPECT_EQ(o.message.empty(), c.status == RunStatus::kOk);
  }
}

// A run ending in an error and a report id of -1, then a second error: the first error's code and
// text, the report, the audit and exactly one warning must survive.
TEST(RunTrackerTest, KeepsTheAuditReportAndFirstError) {
  RunTracker t(TestKind::kSpeed, "speed", kBoth);
  for (const std::string& m : ServerUnreachableRun()) t.Feed(ClassifyAgentMessage(m));
  // The run is already kDone after the fixture run, so this later error is ignored and the first
  // one stays.
  t.Feed(ClassifyAgentMessage("%%010100050001020000a later error"));
  const RunOutcome o = t.Outcome();
  EXPECT_EQ(o.error_code, 400);
  // The expected text is the fixture message without its first 20 characters, the part the tracker
  // keeps as error_text_.
  EXPECT_EQ(o.message, std::string(kServerUnreachable).substr(20));
  ASSERT_TRUE(o.report);
  EXPECT_EQ(o.report->report_id, -1);
  ASSERT_TRUE(o.audit);
  EXPECT_TRUE(o.audit->starts_with("\nSpeed Test Audit\n"));
  EXPECT_EQ(o.warnings,
            std::vector<std::string>{"the agent could not post the report (report id -1)"});
}

// The missing audit and the empty warnings rest on the tracker dropping the "-1" audit
// placeholder; http_used comes from the report's "tot" value.
TEST(RunTrackerTest, EfficiencyWithoutReportHasNoWarning) {
  // finalreport other than "no": the agent posts nothing and says so with "-1" placeholders.
  RunTracker t(TestKind::kEfficiency, "efficiency", {Direction::kDownload});
  for (const char* m : {"%%010100010701020000100&bw=5&qos=1.000000", "%%010100015001020000&ad=-1",
                        "%%030100012001020000&repid=-1&tot=0"}) {
    t.Feed(ClassifyAgentMessage(m));
  }
  const RunOutcome o = t.Outcome();
  EXPECT_EQ(o.status, RunStatus::kOk);
  EXPECT_FALSE(o.audit);
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_EQ(o.report->http_used, 0);
}

// The string given to the constructor, not the kind, must appear quoted in the message, even after
// only the first unknown-type message.
TEST(RunTrackerTest, NamesTheUnknownTestType) {
  RunTracker t(TestKind::kSpeed, "speedy", kBoth);
  t.Feed(ClassifyAgentMessage(UnknownTypeRun()[0]));
  EXPECT_NE(t.Outcome().message.find("\"speedy\""), std::string::npos);
}

// A direction that failed sends no "dir": its place in the run names it.
TEST(RunTrackerTest, NamesResultsByTheirPlace) {
  // expected: the directions asked for; named: the directions the stored results must carry, in
  // order.
  struct PlaceCase {
    std::vector<Direction> expected;
    std::vector<std::string> messages;
    std::vector<Direction> named;
  } cases[] = {
      {kBoth, ServerUnreachableRun(), kBoth},
      {{Direction::kUpload}, {"%%010100010701020000100&rmin=0"}, {Direction::kUpload}},
      // "dir" wins over the place.
      {kBoth,
       {"%%010100010701020000100&dir=u&bw=1&init=01", "%%010100010701020000100&bw=2"},
       {Direction::kUpload, Direction::kUpload}},
      // More results than asked for keep what they say (or the default).
      {{Direction::kUpload},
       {"%%010100010701020000100&init=01", "%%010100010701020000100"},
       {Direction::kUpload, Direction::kDownload}},
  };
  // In the third case the first result's "dir=u" overrides its place (download), and the second
  // takes upload from its place. In the fourth, the second result lies beyond the single expected
  // direction and keeps the direction it was parsed with.
  for (const PlaceCase& c : cases) {
    RunTracker t(TestKind::kSpeed, "speed", c.expected);
    for (const std::string& m : c.messages) t.Feed(ClassifyAgentMessage(m));
    std::vector<Direction> named;
    for (const DirectionResult& r : t.Outcome().results) named.push_back(r.direction);
    EXPECT_EQ(named, c.named);
  }
}

// A direction that failed may come with the text of the one before it (the capacity test sends
// its last result text again): the direction the agent announced names it, without figures.
TEST(RunTrackerTest, AResultSentAgainIsNotASecondDirection) {
  // A capacity result that names the downstream; when it is sent again after the upstream
  // announcement, it must not count as a second download.
  const std::string capacity_down =
      "%%010100010701020000100&dir=down&bw=1995&qos=98&pps=500&fps=500";
  const std::string speed_down = "%%010100010701020000100&dir=d&bw=931400&qos=98.7";
  // bandwidth: whether each stored result has a bandwidth, which is how a renamed repeat shows (it
  // carries no figures).
  struct AnnounceCase {
    const char* name;
    std::vector<Direction> expected;
    std::vector<std::string> messages;
    std::vector<Direction> named;
    std::vector<bool> bandwidth;
    RunStatus status;
    size_t warnings;
  } cases[] = {
      {"capacity: the upstream failed and its result repeats the downstream's",
       kBoth,
       {"%%010100010401020025tt=cpd=down", capacity_down + "&init=01", kNextDirection,
        "%%010100010401020025tt=cpd=up", capacity_down, kReportId},
       kBoth,
       {true, false},
       RunStatus::kMissingResults,
       1},
      {"speed: the upload's result names the download",
       kBoth,
       {Progress("050", "931400", 'd'), speed_down + "&init=01", kNextDirection,
        Progress("040", "1000", 'u'), speed_down, kReportId},
       kBoth,
       {true, false},
       RunStatus::kMissingResults,
       1},
      {"capacity: both directions measured",
       kBoth,
       {"%%010100010401020025tt=cpd=down", capacity_down + "&init=01", kNextDirection,
        "%%010100010401020025tt=cpd=up",
        "%%010100010701020000100&dir=up&bw=1999&qos=99&pps=500&fps=500", kReportId},
       kBoth,
       {true, true},
       RunStatus::kOk,
       0},
      {"a result without \"dir\" takes the announced direction over its place",
       {Direction::kDownload},
       {Progress("050", "1000", 'u'), "%%010100010701020000100&bw=7", kReportId},
       {Direction::kUpload},
       {true},
       RunStatus::kOk,
       0},
      {"an announcement counts for the next result only",
       kBoth,
       {Progress("050", "1000", 'u'), "%%010100010701020000100&bw=7&init=01",
        "%%010100010701020000100&bw=8", kReportId},
       {Direction::kUpload, Direction::kUpload},
       {true, true},
       RunStatus::kOk,
       0},
  };
  // Every case uses the capacity kind; NamedResult does not look at the kind. In the first two
  // cases the second result's "dir" differs from the announced upload, giving one warning and
  // kMissingResults. In the last case the second result has no announcement and takes upload from
  // its place.
  for (const AnnounceCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunTracker t(TestKind::kCapacity, "capacity", c.expected);
    for (const std::string& m : c.messages) t.Feed(ClassifyAgentMessage(m));
    const RunOutcome o = t.Outcome();
    std::vector<Direction> named;
    std::vector<bool> bandwidth;
    for (const DirectionResult& r : o.results) {
      named.push_back(r.direction);
      bandwidth.push_back(r.bandwidth_kbps.has_value());
    }
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(bandwidth, c.bandwidth);
    EXPECT_EQ(o.status, c.status) << o.message;
    EXPECT_EQ(o.warnings.size(), c.warnings);
  }
}

// The whole run reaches kDone, so both the later error and the close are ignored and the status
// stays kOk.
TEST(RunTrackerTest, NothingCountsAfterTheEnd) {
  RunTracker t(TestKind::kSpeed, "speed", kBoth);
  for (const std::string& m : TwoDirectionRun()) t.Feed(ClassifyAgentMessage(m));
  t.Feed(ClassifyAgentMessage(kServerUnreachable));
  t.ConnectionClosed();
  EXPECT_EQ(t.Outcome().status, RunStatus::kOk);
}

}  // namespace
}  // namespace zorvi::pagecli
