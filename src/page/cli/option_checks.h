// The checks zorvi-page puts on its options, so that every kind of test reads its page values,
// raw parameters, agent address and number pairs by the same rules and with the same messages.
//
// Thread safety: each call builds a new validator; the parsers are pure. Failure: a validator
// returns the message CLI11 prints (empty when the text is fine).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <utility>

namespace zorvi::pagecli {

// The longest --timeout a run may be given, a day.
inline constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;

// A value that may stand inside a page message (CheckParamValue).
CLI::Validator PageValueCheck();
// "--param KEY=VALUE" (ParseRawParam).
CLI::Validator RawParamCheck();
// "--agent": a ws:// or wss:// address.
CLI::Validator AgentUrlCheck();

// "N" or "A<separator>B" with both numbers in [lowest, highest]; empty otherwise.
std::optional<std::pair<int, std::optional<int>>> ParseOneOrTwo(const std::string& text, int lowest,
                                                                int highest, char separator = ',');
// The same as a check for "N[,M]"; what names the numbers in the message.
CLI::Validator OneOrTwo(int lowest, int highest, const char* what);

}  // namespace zorvi::pagecli
