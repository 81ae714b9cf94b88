// Page messages: the text format the agent and the page exchange.
//
// A message is a 2-character marker ("%%" agent → page, "!!" page → agent), an 18-digit
// header (Lead, Sub, Flag, Code, Type, Start1, Start2) and up to two fields located by Start1
// and Start2. Inside bodies, parameters are key=value pairs joined by '&'.
//
// Thread safety: pure functions. Failure: ParsePageHeader rejects a header whose digit
// positions are not digits or whose offsets lie outside the text; GetParam falls back to its
// default; DecimalOr answers its fallback for anything that is not a number in range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::agent {

inline constexpr size_t kPageHeaderSize = 20;

struct PageHeader {
  int code = 0;
  std::string type;  // the two characters at 12-13, compared as text
  int start1 = 0;
  int start2 = 0;
  std::string field1;
  std::string field2;
};

// One message from a page connection, read once where it enters the agent: the connection it
// came from, the message from its "!!" on, and its header and fields.
struct PageMessage {
  int connection_id = -1;
  std::string text;
  PageHeader header;
};

// Reads what a connection sent: the text in front of the first "!!" is dropped, the rest must
// have a readable header (see ParsePageHeader). nullopt, with the reason in *why, otherwise.
std::optional<PageMessage> ReadPageMessage(int connection_id, std::string_view text,
                                           std::string* why = nullptr);

// "Skt=" + connection id + ">" + message: how a message of a connection is shown where its
// connection must be seen with it (the agent log, the log server's uploads). The one place
// that writes it.
std::string RoutedText(int connection_id, std::string_view message);

// Reads the header of a page message that begins with "!!" (the text in front of it already
// removed). Field 1 runs from Start1 to Start2, or to the end when Start2 is 0; field 2 runs
// from Start2 to the end, and is empty when Start2 is 0. Returns nullopt, with the reason in
// *why, when the text is shorter than a header, a digit position holds something else, or an
// offset lies outside the text (or Start2 before Start1).
std::optional<PageHeader> ParsePageHeader(std::string_view text, std::string* why = nullptr);

// The value after the first occurrence of key + "=" (plain, case-sensitive substring search)
// up to the first '&' or ',' or the end; the default when the key is missing or the value is
// empty.
std::string GetParam(std::string_view text, std::string_view key, std::string_view default_value);

// Prefixes "0" until the text has at least width characters; a negative number keeps its sign
// after the zeros (-5, 3 → "0-5").
std::string PadNumber(int64_t n, int width);

// A page's number (base/decimal.h rules: leading blanks and a sign allowed, text after the
// digits ignored, int32 range), or the fallback for texts that are not such numbers.
int32_t DecimalOr(std::string_view text, int32_t fallback);

}  // namespace zorvi::agent
