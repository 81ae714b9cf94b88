// What one message from the agent means to a page running a speed or efficiency test.
//
// The agent marks its page messages "%%"; it also sends a few plain texts ("Speed test
// created", "Test Params: ...") that are notes for a person, not protocol. Codes and types
// follow the agent's page message table: status (101/102/103 type 00), progress (104), result
// (107), the capacity test's announcement of each direction (104 with "tt=cp" and "d=down" or
// "d=up"), audit (150), report id (120), errors (400, 500), the unknown-test-type closing
// messages (102, 107 and 120 of type 01 without a body) and the version exchange (249, 250,
// 251, 252, 551, 552).
//
// Thread safety: pure function. Failures: a text that is not a readable page message is a
// kText (when it has no "%%" in front) or a kOther.
#pragma once

#include <string>
#include <string_view>

#include "page/cli/speed_result.h"

namespace zorvi::pagecli {

enum class EventKind {
  kText,                   // a plain note; text = the message
  kStarted,                // 101 type 00 with a body; text = the test's start text
  kInitialising,           // 101 type 00 without a body
  kConnecting,             // 102 type 00
  kWaitingForServer,       // 103 type 00
  kNextDirection,          // 101 type 01: one direction is over, the next starts
  kProgress,               // 104 with a three-digit percent; progress
  kDirectionStart,         // 104 "tt=cp" "d=down|up": the capacity test announces a direction;
                           // progress.direction
  kResult,                 // 107 whose body opens with "100"; result
  kFinishedWithoutResult,  // 107 without "100": the middle closing message of an unknown type
  kUnknownTestType,        // 102 type 01
  kEndOfTest,              // 120 without a report id: the last closing message of an unknown type
  kAudit,                  // 150; text = the audit text after "&ad="
  kReportId,               // 120 with "repid="; report
  kError,                  // 400 or 500; code, text = the error text
  kVersionReply,           // 249; text = the agent's version ("5.46")
  kUpdateOffer,            // 250; text = the offer
  kProceed,                // 251
  kUpdateAccepted,         // 252
  kUpdateRefused,          // 551: an update is required, or cannot help; text = field 1
  kPasswordRefused,        // 552
  kOther,                  // any other page message, or one whose header cannot be read
};

struct AgentEvent {
  EventKind kind = EventKind::kOther;
  int code = 0;  // the header's code for page messages
  std::string text;
  ProgressInfo progress;
  DirectionResult result;
  ReportInfo report;
};

AgentEvent ClassifyAgentMessage(std::string_view message);

}  // namespace zorvi::pagecli
