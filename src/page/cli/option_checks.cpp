#include "page/cli/option_checks.h"

#include <optional>
#include <string>

#include "page/cli/request_params.h"

namespace zorvi::pagecli {

CLI::Validator PageValueCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::optional<std::string> bad = CheckParamValue(text);
        return bad ? "the value " + *bad : std::string();
      },
      "");
}

CLI::Validator RawParamCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string error;
        return ParseRawParam(text, &error) ? std::string() : error;
      },
      "KEY=VALUE");
}

CLI::Validator AgentUrlCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text.starts_with("ws://") || text.starts_with("wss://")) return {};
        return "expected a ws:// or wss:// address";
      },
      "URL");
}

}  // namespace zorvi::pagecli
