#include "host/command_line.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "agent/agent_state.h"
#include "base/decimal.h"

namespace zorvi::host {
namespace {

bool Equals(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

void ParseOption(const std::string& text, AgentSettings* s) {
  if (!text.empty() && text[0] == '-') {
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i] != 'p' && text[i] != 'P') continue;
      // The digits right after the letter; a value in a separate argument is not read, so
      // "-p 40000" gives port 0, and so does a number too large for any port.
      s->port = ParseDecimal<int>(std::string_view(text).substr(i + 1),
                                  DecimalRules{.leading_blanks = false, .sign = false})
                    .value_or(0);
      return;
    }
    return;
  }
  if (Equals(text, "quiet")) s->quiet = true;
  if (Equals(text, "managed")) s->managed = true;
}

bool ParseArguments(int argc, const char* const* argv, AgentSettings* s) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && Equals(argv[i], "managed")) s->managed = true;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string arg = argv[i];
    if (arg.find('?') != std::string::npos) return false;
    if (Equals(arg, "install")) {
      s->install = true;
    } else if (Equals(arg, "uninstall")) {
      s->uninstall = true;
    } else if (Equals(arg, "reinstall")) {
      s->install = s->uninstall = true;
    } else if (Equals(arg, "nogui")) {
      s->no_console = true;
    } else {
      ParseOption(arg, s);
    }
  }
  return true;
}

std::string UsageText(int port) {
  char text[160];
  std::snprintf(text, sizeof(text),
                "Zorvi V%d.%d\nOptions:\n       -p = Sets Websocket server port (default=%d)\n",
                agent::kVersionMajor, agent::kVersionMinor, port);
  return text;
}

}  // namespace zorvi::host
