/*
 * Builds the CLI11 validators for zorvi-page's options and the parser behind the number-pair
 * check. Each validator wraps a lambda that returns an empty string when the text passes and the
 * message to print otherwise. Page values and raw parameters are judged by the request_params
 * checks, so the options and the request builder read text the same way.
 */
#include "page/cli/option_checks.h"

#include <cstdint>
#include <string_view>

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

// Splits at the first separator only, and each half must parse as an integer in the inclusive
// range. With lowest 1 and highest 20, "5,10" gives (5, 10), "5" gives (5, none), and "5,30" gives
// nothing.
std::optional<std::pair<int, std::optional<int>>> ParseOneOrTwo(const std::string& text, int lowest,
                                                                int highest, char separator) {
  const size_t sep = text.find(separator);
  const auto in_range = [&](std::string_view part) -> std::optional<int> {
    const std::optional<int64_t> v = ParseInteger(part);
    if (!v || *v < lowest || *v > highest) return std::nullopt;
    return static_cast<int>(*v);
  };
  const std::optional<int> first = in_range(std::string_view(text).substr(0, sep));
  if (!first) return std::nullopt;
  if (sep == std::string::npos) return std::make_pair(*first, std::optional<int>());
  const std::optional<int> second = in_range(std::string_view(text).substr(sep + 1));
  if (!second) return std::nullopt;
  return std::make_pair(*first, second);
}

// Always splits at ','. The lambda keeps what as a pointer, so the text must outlive the
// validator.
CLI::Validator OneOrTwo(int lowest, int highest, const char* what) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        if (ParseOneOrTwo(text, lowest, highest)) return {};
        return std::string("expected ") + what + " as N or N,M with each in " +
               std::to_string(lowest) + ".." + std::to_string(highest);
      },
      "N[,M]");
}

}  // namespace zorvi::pagecli
