/*
 * Tests ClassifyAgentMessage with a table of raw messages, taken from the shared fixture constants
 * or written inline, checking kind, code and text for each. A second test checks the parsed
 * progress, direction, result and report payloads that the events carry.
 */
#include "page/cli/agent_event.h"

#include <gtest/gtest.h>

#include <string>

#include "page/cli/agent_messages_fixture.h"

namespace zorvi::pagecli {
namespace {

using namespace zorvi::pagecli::testing;

// The table covers plain notes, every event kind, and malformed headers, which must give kOther
// with code 0 whatever digits they hold.
TEST(AgentEventTest, KindOfEveryMessageAPageCanGet) {
  struct Case {
    std::string message;
    EventKind kind;
    int code;
    // Expected text: the whole note for kText, the field or audit text for other kinds, otherwise
    // empty. kServerUnreachable's text begins after its first 20 characters, the marker plus
    // header; the refusal's text ends before its trailing link, showing that only field 1 is kept.
    std::string text;
  } cases[] = {
      {"Speed test created", EventKind::kText, 0, "Speed test created"},
      // A plain note that quotes a page message is still a note.
      {"Test Params: %%010100040001020000x", EventKind::kText, 0,
       "Test Params: %%010100040001020000x"},
      {"NumSessionsDown: 4", EventKind::kText, 0, "NumSessionsDown: 4"},
      {kStartMessage, EventKind::kStarted, 101, ""},
      {std::string(kStartMessage) + "go", EventKind::kStarted, 101, "go"},
      {kInitialising, EventKind::kInitialising, 101, ""},
      {kConnecting, EventKind::kConnecting, 102, ""},
      {kWaitingForServer, EventKind::kWaitingForServer, 103, ""},
      {kNextDirection, EventKind::kNextDirection, 101, ""},
      {Progress("052", "931400", 'd'), EventKind::kProgress, 104, ""},
      {kProgressDone, EventKind::kProgress, 104, ""},
      {"%%010100010401020025tt=cpd=1,2", EventKind::kOther, 104, ""},
      {"%%010100010401020025tt=cpd=down", EventKind::kDirectionStart, 104, ""},
      {"%%010100010401020023tt=cpd=up", EventKind::kOther, 104, ""},  // Start2 off by two
      {kDownloadResult, EventKind::kResult, 107, ""},
      {"%%010100010701020000100", EventKind::kResult, 107, ""},
      {"%%010100010201020000", EventKind::kUnknownTestType, 102, ""},
      {"%%010100010701020000", EventKind::kFinishedWithoutResult, 107, ""},
      {"%%010100012001020000", EventKind::kEndOfTest, 120, ""},
      {"%%010100015001020000&ad=a&b,c\nline", EventKind::kAudit, 150, "a&b,c\nline"},
      {"%%010100015001020000&ad=-1", EventKind::kAudit, 150, "-1"},
      {kReportId, EventKind::kReportId, 120, ""},
      {"%%020100012001020000&repid=9", EventKind::kReportId, 120, ""},
      {"%%030100012001020000repid=9&gid=2&ct=--&pxy=0", EventKind::kReportId, 120, ""},
      {kServerUnreachable, EventKind::kError, 400, std::string(kServerUnreachable).substr(20)},
      {"%%010100050001020000The test is busy. Please wait then refresh the page and try again.",
       EventKind::kError, 500,
       "The test is busy. Please wait then refresh the page and try again."},
      {"%%010100040001020000Downstream Initialisation Failed", EventKind::kError, 400,
       "Downstream Initialisation Failed"},
      {kVersionReply, EventKind::kVersionReply, 249, "5.46"},
      {"%%010100025001020000There is an update for the test environment available. Would you "
       "like to update?",
       EventKind::kUpdateOffer, 250,
       "There is an update for the test environment available. Would you like to update?"},
      {kProceed, EventKind::kProceed, 251, ""},
      {"%%010100025101020000", EventKind::kProceed, 251, ""},
      {"%%010100025201000000", EventKind::kUpdateAccepted, 252, ""},
      {"%%010100055101020093An update to the test environment is required. Click here for "
       "informationhttps://help.invalid/?cv=546&min=550&max=560",
       EventKind::kUpdateRefused, 551,
       "An update to the test environment is required. Click here for information"},
      {"%%010100055201000000", EventKind::kPasswordRefused, 552, ""},
      {"%%010100110008020000"
       "0204",
       EventKind::kOther, 100, ""},
      {"%%010100099901020000"
       "5.46",
       EventKind::kOther, 999, ""},
      {"%%0101000200210200", EventKind::kOther, 0, ""},       // short header
      {"%%01010001x401020023", EventKind::kOther, 0, ""},     // not a digit
      {"%%010100010701020099100", EventKind::kOther, 0, ""},  // offset beyond the text
      {"", EventKind::kText, 0, ""},
  };
  for (const Case& c : cases) {
    // Each failure is reported together with the message that caused it.
    SCOPED_TRACE(c.message);
    const AgentEvent e = ClassifyAgentMessage(c.message);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, c.text);
  }
}

TEST(AgentEventTest, CarriesTheParsedPayloads) {
  // The 'u' in the progress fixture gives an upload direction, as well as the parsed percent and
  // rate.
  const AgentEvent progress = ClassifyAgentMessage(Progress("052", "931400", 'u'));
  EXPECT_EQ(progress.progress.percent, 52);
  EXPECT_EQ(progress.progress.kbps, 931400);
  EXPECT_EQ(progress.progress.direction, Direction::kUpload);

  // The capacity announcement fills only progress.direction; "up" and "down" must map to the two
  // directions.
  EXPECT_EQ(ClassifyAgentMessage("%%010100010401020025tt=cpd=up").progress.direction,
            Direction::kUpload);
  EXPECT_EQ(ClassifyAgentMessage("%%010100010401020025tt=cpd=down").progress.direction,
            Direction::kDownload);

  // kUploadResult must parse to an upload result with its bandwidth, an MTU of 1500 and no further
  // result announced.
  const AgentEvent result = ClassifyAgentMessage(kUploadResult);
  EXPECT_EQ(result.result.direction, Direction::kUpload);
  EXPECT_EQ(result.result.bandwidth_kbps, 412030u);
  EXPECT_EQ(result.result.mtu, 1500);
  EXPECT_FALSE(result.result.more_follows);

  // Each "&"-separated key is read into the report: repid, gid, ct kept as "--", and pxy=0 read as
  // false.
  const AgentEvent report = ClassifyAgentMessage("%%030100012001020000repid=9&gid=2&ct=--&pxy=0");
  EXPECT_EQ(report.report.report_id, 9);
  EXPECT_EQ(report.report.group_id, 2);
  EXPECT_EQ(report.report.connection_type, "--");
  EXPECT_EQ(report.report.proxy, false);
}

}  // namespace
}  // namespace zorvi::pagecli
