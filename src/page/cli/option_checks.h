// The checks every zorvi-page subcommand puts on its common options, so that each kind reads its
// page values, raw parameters and agent address by the same rules and with the same messages.
//
// Thread safety: each call builds a new validator. Failure: a validator returns the message
// CLI11 prints (empty when the text is fine).
#pragma once

#include <CLI/CLI.hpp>

namespace zorvi::pagecli {

// A value that may stand inside a page message (CheckParamValue).
CLI::Validator PageValueCheck();
// "--param KEY=VALUE" (ParseRawParam).
CLI::Validator RawParamCheck();
// "--agent": a ws:// or wss:// address.
CLI::Validator AgentUrlCheck();

}  // namespace zorvi::pagecli
