/*
 * Handles type 09 messages on the asking connection. HandleVersionMessage switches on the header
 * code, and every case reads and writes the PageVersion that instance.records() keeps for that
 * socket id, so one page's range, number and may-proceed flag stay its own. Code 249 first replies
 * with the version text and stores kVersionNumber. CheckForUpdate then compares that number, and
 * the updater's server version when one is available, with the page's range to pick a single
 * answer and set may_proceed. A later code 550 reads that flag back. Code 248 checks a password,
 * and code 250 asks the updater for the update; SetCurrentCodes marks the step that was reached.
 */
#include "agent/version_negotiation.h"

#include "agent/agent_state.h"
#include "agent/app_updater_link.h"
#include "agent/varn_test_instance.h"
#include "base/decimal.h"
#include "platform/agent_log.h"

namespace zorvi::agent {
namespace {

// Reply head only; code 249 appends kVersionText to it.
constexpr const char* kVersionReply = "%%030100024901020000";
constexpr const char* kProceed = "%%010100025101000000";
constexpr const char* kProceedNoOffer = "%%010100025101020000";
constexpr const char* kUpdateAccepted = "%%010100025201000000";
constexpr const char* kPasswordRefused = "%%010100055201000000";
constexpr const char* kNecessaryOffer =
    "%%010100025001020000"
    "A necessary test environment update is available, would you like to update?";
constexpr const char* kOptionalOffer =
    "%%010100025001020000"
    "There is an update for the test environment available. Would you like to update?";
constexpr const char* kUseless =
    "%%010100055101020112"
    "An update to the test environment is necessary. The version on the server is not "
    "compatible.";
// Unlike the offers, this head and the next one are sent with HelpLink appended.
constexpr const char* kRequiredHead =
    "%%010100055101020093"
    "An update to the test environment is required. Click here for information";
constexpr const char* kCannotProceedHead =
    "%%010100055101020095"
    "The test cannot proceed without an update. For more information click here.";

// Appends number, min and max to the help address. For number 546, lowest 550 and highest 560 it
// appends "546&min=550&max=560".
std::string HelpLink(const PageVersion& v) {
  return std::string(kUpdateHelpAddress) + std::to_string(v.number) +
         "&min=" + std::to_string(v.lowest) + "&max=" + std::to_string(v.highest);
}

// Reads, changes and writes back the whole PageVersion, so the number and range stored for the
// socket stay as they were.
void SetMayProceed(VarnTestInstance& instance, int socket_id, bool value) {
  PageVersion v = instance.records().Version(socket_id);
  v.may_proceed = value;
  instance.records().SetVersion(socket_id, v);
}

}  // namespace

// Concatenates the decimal digits before parsing: 5 and 46 give "546", read as 546; 5 and 7 give
// 57; 6 and 0 give 60.
int JoinedVersion(int major, int minor) {
  std::string joined = std::to_string(major) + std::to_string(minor);
  return DecimalOr(joined, 0);
}

void CheckForUpdate(VarnTestInstance& instance, const ConnectionRecord& record,
                    const std::string& lowest_text, const std::string& highest_text) {
  // Texts that are not numbers read as 0; the line in the log tells why an answer looks odd.
  const std::optional<int32_t> lowest_value = ParseDecimal<int32_t>(lowest_text);
  const std::optional<int32_t> highest_value = ParseDecimal<int32_t>(highest_text);
  if (!lowest_value || !highest_value) {
    platform::AgentLog("Version range not numeric: '%s' '%s'\n", lowest_text.c_str(),
                       highest_text.c_str());
  }
  // A side that is not a number becomes 0. For "540" and "xyz" the range is 540–0, which no
  // version satisfies, so the answer is "required".
  const int lowest = lowest_value.value_or(0);
  const int highest = highest_value.value_or(0);
  const int id = record.socket_id;
  // The range is stored before any answer is chosen, so HelpLink and a later code 550 both see it.
  PageVersion version = instance.records().Version(id);
  version.lowest = lowest;
  version.highest = highest;
  instance.records().SetVersion(id, version);
  const int current = kVersionNumber;
  // Both ends are inclusive: 546 is in 540–560 but not in 550–560.
  const bool in_range = current >= lowest && current <= highest;
  int major = 0, minor = 0;
  char revision = 0;
  // When GetAppUpdateVersion returns nonzero, no server version is used and may_proceed is left
  // untouched. A later 550 is then refused unless an earlier exchange on this connection set the
  // flag.
  if (GetAppUpdateVersion(&major, &minor, &revision) != 0) {
    instance.SendToSession(
        record, in_range ? std::string(kProceed) : std::string(kRequiredHead) + HelpLink(version));
    return;
  }
  const int server = JoinedVersion(major, minor);
  platform::AgentLog("Contacting the update server was successful\n");
  if (!in_range) {
    platform::AgentLog("Current Version Not Compatible\n");
    // Out of range, with the server version also outside the range: an update cannot help, so the
    // page may proceed. With range 550–560, server 549 takes this branch and server 550 gets the
    // necessary offer, which a decline cannot pass.
    if (server < lowest || server > highest) {
      SetMayProceed(instance, id, true);
      instance.SendToSession(record, std::string(kUseless) + kNotCompatibleHelpAddress);
    } else {
      SetMayProceed(instance, id, false);
      instance.SendToSession(record, kNecessaryOffer);
    }
    return;
  }
  // In range: the update is offered only when the server version is newer than the current one and
  // at most highest. Server 550 with range 540–560 is offered; 570 and 57 are not.
  SetMayProceed(instance, id, true);
  platform::AgentLog("Version Available: %i\n", server);
  platform::AgentLog("Current Ver: %i\n", current);
  platform::AgentLog("KDN Max: %i\n", highest);
  instance.SendToSession(record,
                         current >= server || server > highest ? kProceedNoOffer : kOptionalOffer);
}

// Exact comparison, so case and trailing spaces matter. It answers by socket id and changes no
// codes or version state.
void CheckUpdatePassword(VarnTestInstance& instance, int socket_id, const std::string& password) {
  instance.SendMessage(socket_id, password == kUpdatePassword ? kProceed : kPasswordRefused);
}

void HandleVersionMessage(VarnTestInstance& instance, const ConnectionRecord& record,
                          const PageHeader& h) {
  switch (h.code) {
    case 248:
      CheckUpdatePassword(instance, record.socket_id, h.field1);
      break;
    case 249: {
      // The version reply goes out before the update check, so it always precedes the check's
      // answer.
      instance.SendToSession(record, std::string(kVersionReply) + kVersionText);
      PageVersion version = instance.records().Version(record.socket_id);
      version.number = kVersionNumber;
      instance.records().SetVersion(record.socket_id, version);
      SetCurrentCodes("00", "01");
      CheckForUpdate(instance, record, h.field1, h.field2);
      break;
    }
    case 250:
      instance.SendToSession(record, kUpdateAccepted);
      SetCurrentCodes("00", "02");
      // The return value is not used; the acceptance has already been sent.
      RequestAppUpdate();
      break;
    // Decided only by the stored flag. A connection with no exchange has the default PageVersion,
    // so the flag is false and the link shows 0 for number, min and max.
    case 550: {
      const PageVersion version = instance.records().Version(record.socket_id);
      if (version.may_proceed) {
        SetCurrentCodes("00", "04");
        instance.SendToSession(record, kProceed);
      } else {
        SetCurrentCodes("00", "03");
        instance.SendToSession(record, std::string(kCannotProceedHead) + HelpLink(version));
      }
      break;
    }
    // Any other code is ignored without a reply.
    default:
      break;
  }
}

}  // namespace zorvi::agent
