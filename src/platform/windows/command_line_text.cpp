#include "command_line_text.h"

namespace zorvi::platform {
namespace {

// One argument as the C runtime's parser reads it back: quotes around, '"' escaped, and the
// backslashes before a quote (or before the closing one) doubled.
std::string QuoteArgument(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

}  // namespace

std::string CommandLineText(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = QuoteArgument(program);
  for (const auto& a : arguments) line += " " + QuoteArgument(a);
  return line;
}

}  // namespace zorvi::platform
