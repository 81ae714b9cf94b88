/*
 * Turns one raw agent message into an AgentEvent. Text without the page marker at its start is a
 * plain note. Otherwise page::ParsePageMessage reads the header and fields, and the header's type
 * and code choose the kind: type 0 carries engine steps, type 1 carries test progress, results and
 * the update exchange, and any other type is kOther. Payloads are handed to ParseProgress,
 * ParseResultText and ParseReportText. Once the header is read, the event always carries its code.
 */
#include "page/cli/agent_event.h"

#include <optional>

#include "page/page_message.h"

namespace zorvi::pagecli {
namespace {

constexpr int kTypeEngineStep = 0;
constexpr int kTypeNormal = 1;
constexpr std::string_view kResultPrefix = "100";
constexpr std::string_view kAuditPrefix = "&ad=";
constexpr std::string_view kCapacityAnnouncement = "tt=cp";

// Builds an event with only kind, code and text set; the payload members keep their defaults.
AgentEvent Event(EventKind kind, int code, std::string text = {}) {
  AgentEvent e;
  e.kind = kind;
  e.code = code;
  e.text = std::move(text);
  return e;
}

}  // namespace

AgentEvent ClassifyAgentMessage(std::string_view message) {
  // Plain notes may quote a page message further on ("Test Params: !!..."), so only a message
  // that begins with the marker is read as one.
  if (!message.starts_with(page::kAgentMarker)) {
    return Event(EventKind::kText, 0, std::string(message));
  }
  const std::optional<page::PageMessage> m = page::ParsePageMessage(message);
  // A header that cannot be parsed gives kOther with code 0, since no code is known.
  if (!m) return Event(EventKind::kOther, 0);
  const int code = m->header.code;
  const int type = m->header.type;
  // A non-zero start1 is taken to mean that field 1 exists; with it, code 101 becomes kStarted
  // carrying field1, and without it kInitialising.
  const bool has_field = m->start1 != 0;

  if (type == kTypeEngineStep) {
    switch (code) {
      case 101:
        return has_field ? Event(EventKind::kStarted, code, m->field1)
                         : Event(EventKind::kInitialising, code);
      case 102:
        return Event(EventKind::kConnecting, code);
      case 103:
        return Event(EventKind::kWaitingForServer, code);
      default:
        return Event(EventKind::kOther, code);
    }
  }
  if (type != kTypeNormal) return Event(EventKind::kOther, code);

  switch (code) {
    case 101:
      return Event(EventKind::kNextDirection, code);
    case 102:
      return Event(EventKind::kUnknownTestType, code);
    case 104: {
      if (m->field1 == kCapacityAnnouncement) {
        // The direction is the "d" parameter of field 2; any value other than "down" or "up", such
        // as "1,2", gives kOther.
        const std::string direction = page::GetParam(m->field2, "d", "");
        if (direction != "down" && direction != "up") return Event(EventKind::kOther, code);
        AgentEvent e = Event(EventKind::kDirectionStart, code);
        e.progress.direction = direction == "up" ? Direction::kUpload : Direction::kDownload;
        return e;
      }
      // An ordinary progress message; if ParseProgress rejects its fields the event is kOther,
      // still carrying 104.
      const std::optional<ProgressInfo> p = ParseProgress(m->field1, m->field2);
      if (!p) return Event(EventKind::kOther, code);
      AgentEvent e = Event(EventKind::kProgress, code);
      e.progress = *p;
      return e;
    }
    case 107: {
      const std::string_view body = m->field1;
      // The "100" prefix is removed before ParseResultText sees the rest; a 107 without it is the
      // closing message of an unknown test type.
      if (!body.starts_with(kResultPrefix)) return Event(EventKind::kFinishedWithoutResult, code);
      AgentEvent e = Event(EventKind::kResult, code);
      e.result = ParseResultText(body.substr(kResultPrefix.size()));
      return e;
    }
    case 120: {
      // "repid=" is looked for in the whole body, so a body such as "&repid=9" also counts as a
      // report id.
      if (m->body.find("repid=") == std::string::npos) return Event(EventKind::kEndOfTest, code);
      AgentEvent e = Event(EventKind::kReportId, code);
      e.report = ParseReportText(m->field1);
      return e;
    }
    case 150: {
      // The audit text is the engine log: it may hold "&" and "," itself, so it is taken whole.
      std::string_view body = m->field1;
      if (body.starts_with(kAuditPrefix)) body.remove_prefix(kAuditPrefix.size());
      return Event(EventKind::kAudit, code, std::string(body));
    }
    case 249:
      return Event(EventKind::kVersionReply, code, m->field1);
    case 250:
      return Event(EventKind::kUpdateOffer, code, m->field1);
    case 251:
      return Event(EventKind::kProceed, code);
    case 252:
      return Event(EventKind::kUpdateAccepted, code);
    case 400:
    // 400 and 500 share a kind; only the code keeps them apart.
    case 500:
      return Event(EventKind::kError, code, m->field1);
    case 551:
      return Event(EventKind::kUpdateRefused, code, m->field1);
    case 552:
      return Event(EventKind::kPasswordRefused, code);
    default:
      return Event(EventKind::kOther, code);
  }
}

}  // namespace zorvi::pagecli
