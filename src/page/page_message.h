// Page messages as the page side writes and reads them.
//
// A page message is a two-character marker ("!!" page to agent, "%%" agent to page), a header
// of 18 decimal digits -- Lead (2), Sub (2), Flag (3), Code (3), Type (2), Start1 (3),
// Start2 (3) -- and a body of up to two fields: field 1 runs from Start1 to Start2, field 2
// from Start2 to the end; Start1 "000" means no field at all, Start2 "000" means no second
// field (field 1 then runs to the end). Key=value parameters inside bodies are joined by "&".
//
// This is the page's own implementation, kept apart from the agent's so that the two check each
// other. All functions are pure; failures are empty optionals. Thread safety: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::page {

inline constexpr std::string_view kAgentMarker = "%%";
inline constexpr std::string_view kPageMarker = "!!";
inline constexpr size_t kHeaderLength = 20;

struct PageHeader {
  int lead = 1;
  int sub = 1;
  int flag = 0;
  int code = 0;
  int type = 0;
};

struct PageMessage {
  std::string marker;
  PageHeader header;
  int start1 = 0;
  int start2 = 0;
  std::string field1;
  std::string field2;
  // Everything after the 20 header characters.
  std::string body;
};

// Writes marker + header + fields. Start1 is 20 when field1 is given (even empty), else 0;
// Start2 is 20 + the length of field1 when field2 is given, else 0. Empty when a value does not
// fit its digits (a negative one included), when field2 comes without field1, or when the
// marker is not two characters.
std::optional<std::string> BuildPageMessage(std::string_view marker, const PageHeader& header,
                                            std::optional<std::string_view> field1,
                                            std::optional<std::string_view> field2 = {});

// A request from the page ("!!", Lead/Sub/Flag zero).
std::optional<std::string> BuildPageRequest(int type, int code,
                                            std::optional<std::string_view> field1,
                                            std::optional<std::string_view> field2 = {});

// Reads the first message marked with marker in text (text in front of the marker is dropped).
// Empty when there is none, when the header is short or holds a non-digit, or when an offset
// lies inside the header or beyond the text, or Start2 before Start1.
std::optional<PageMessage> ParsePageMessage(std::string_view text,
                                            std::string_view marker = kAgentMarker);

// The value of key in text: the characters after the first occurrence of key + "=" (a plain,
// case-sensitive substring search) up to the first "&", "," or the end. The default when the
// key is missing or its value empty. No decoding, no trimming.
std::string GetParam(std::string_view text, std::string_view key, std::string_view default_value);

// n in decimal, with "0" in front until it has at least width characters (a sign counts: -5
// with width 3 gives "0-5").
std::string PadNumber(long long n, int width);

// "k1=v1&k2=v2" from pairs, in order.
std::string JoinParams(const std::vector<std::pair<std::string, std::string>>& params);

// The pairs of a "&"-joined text, in order; empty pieces are dropped, a piece without "=" is a
// key with an empty value.
std::vector<std::pair<std::string, std::string>> SplitParams(std::string_view text);

}  // namespace zorvi::page
