/*
 * Turns the agent's arguments and settings file into an AgentSettings record and, through
 * ReadCommandLine, a decided action. ReadCommandLine first checks a copy of the words strictly. It
 * stops at the first '?', answers help from the words before it, rejects unknown "--" words and
 * non-origin --allow-origin values, and rewrites known long options with a lower-cased name. It
 * then hands every word to ParseArguments, which sets flags from fixed words and passes the rest
 * to ParseOption: long options first, then the p-letter scan. ReadSettingsFile sets update_host
 * only while it is still empty, so it must run after the command line for the command line to win.
 */
#include "host/command_line.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "agent/agent_state.h"
#include "base/decimal.h"
#include "wsserver/origin.h"

namespace zorvi::host {
namespace {

// Whole-string comparison without case: "/opt/MANAGED" does not equal "managed".
bool Equals(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// "--name=value" for one of the long options; false for anything else.
bool ParseLongOption(const std::string& text, AgentSettings* s) {
  constexpr std::string_view kOrigin = "--allow-origin=";
  constexpr std::string_view kServer = "--allow-server=";
  constexpr std::string_view kUpdateHost = "--update-host=";
  const std::string_view view = text;
  // These prefix checks are case-sensitive, so "--ALLOW-Origin=" only matches after
  // KnownLongOption has lower-cased its name. substr(0, n) of a shorter view is the whole view, so
  // short words just fail to match.
  if (view.substr(0, kUpdateHost.size()) == kUpdateHost) {
    // Each occurrence overwrites, so the last one counts; an empty value clears the host.
    s->update_host = std::string(view.substr(kUpdateHost.size()));
    return true;
  }
  if (view.substr(0, kOrigin.size()) == kOrigin) {
    // An empty value is still consumed here, so "--allow-origin=" adds nothing and never reaches
    // the p-letter scan.
    if (view.size() > kOrigin.size()) s->allowed_origins.emplace_back(view.substr(kOrigin.size()));
    return true;
  }
  if (view.substr(0, kServer.size()) == kServer) {
    if (view.size() > kServer.size()) s->allowed_servers.emplace_back(view.substr(kServer.size()));
    return true;
  }
  return false;
}

// "  a b \r" gives "a b"; the '\r' covers files with CRLF line ends; an empty or all-blank text
// gives an empty view.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Must name the same options ParseLongOption checks; ReadCommandLine takes element 0 as the origin
// option, so the order matters.
constexpr std::string_view kLongOptions[] = {
    "--allow-origin=", "--allow-server=", "--update-host="};

// The size check comes first, so strncasecmp never reads past the end of text, which a string_view
// need not terminate.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The long option as ParseLongOption reads it (its name lower-cased), or "" when text is none.
std::string KnownLongOption(std::string_view text) {
  for (std::string_view option : kLongOptions) {
    if (StartsWithNoCase(text, option) && text.size() > option.size()) {
      return std::string(option) + std::string(text.substr(option.size()));
    }
  }
  return "";
}

}  // namespace

void ParseOption(const std::string& text, AgentSettings* s) {
  if (ParseLongOption(text, s)) return;
  // Only the first p/P after the dash matters, wherever it stands: "-xp40000" gives 40000.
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
    // A dash word without p changes nothing, so "-quiet" does not set quiet.
    return;
  }
  // Words that are neither flag are ignored without error.
  if (Equals(text, "quiet")) s->quiet = true;
  if (Equals(text, "managed")) s->managed = true;
}

// The first pass covers argv[0] too, so "managed" is set even when a later '?' makes this return
// false. The second pass starts at 1, so the program name is neither an option nor a usage
// request. A false return leaves the settings filled only from the arguments before the '?'.
bool ParseArguments(int argc, const char* const* argv, AgentSettings* s) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && Equals(argv[i], "managed")) s->managed = true;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string arg = argv[i];
    // A '?' anywhere in the argument counts, as in "/?".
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

bool ReadSettingsFile(const std::string& path, AgentSettings* s) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // A settings file is a few lines; a huge or binary one is read no further than this.
  for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
    const std::string_view text = Trim(line);
    // Only a line whose first non-blank character is '#' is a comment; a later '#' stays part of
    // the value.
    if (text.empty() || text[0] == '#') continue;
    // The first '=' splits, so a value may itself contain '='.
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(text.substr(0, equals));
    const std::string_view value = Trim(text.substr(equals + 1));
    if (value.empty()) continue;
    // Keys are matched exactly, with case; each allow line adds an entry, duplicates included.
    if (key == "allow-origin") s->allowed_origins.emplace_back(value);
    if (key == "allow-server") s->allowed_servers.emplace_back(value);
    // The first update-host line in the file wins, and a host already set from the command line is
    // kept.
    if (key == "update-host" && s->update_host.empty()) s->update_host = std::string(value);
  }
  return true;
}

CommandLine ReadCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(std::max(argc, 0)));
  // Null entries become empty strings. The pointers taken below point into these strings, so words
  // must not grow after that.
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
  for (size_t i = 1; i < words.size(); ++i) {
    std::string& word = words[i];
    // The remaining words go unchecked; ParseArguments below meets the same '?' and returns false,
    // giving kUsage.
    if (word.find('?') != std::string::npos) break;  // ParseArguments asks for the usage
    if (Equals(word, "--help") || Equals(word, "-h") || Equals(word, "-help")) {
      // The usage shows the port the words before it give (its p would read as a port).
      std::vector<const char*> before;
      before.reserve(i);
      for (size_t j = 0; j < i; ++j) before.push_back(words[j].c_str());
      // Only the earlier words are read, already checked and rewritten: "-p40000 --HELP" shows
      // port 40000, and a -p after the help word is not seen.
      ParseArguments(static_cast<int>(before.size()), before.data(), &line.settings);
      line.action = CommandLine::Action::kHelp;
      return line;
    }
    // Words without "--" skip the strict check and are judged by ParseArguments alone.
    if (word.compare(0, 2, "--") != 0) continue;
    const std::string known = KnownLongOption(word);
    if (known.empty()) {
      line.action = CommandLine::Action::kError;
      line.error = "zorvi: unknown option " + word + "\n";
      return line;
    }
    // Rewritten in place so that ParseLongOption, which compares with case, sees the lower-case
    // name.
    word = known;
    constexpr std::string_view kOrigin = kLongOptions[0];
    // This only validates; the stored value stays as given, not in its normal form.
    if (word.compare(0, kOrigin.size(), kOrigin) == 0 &&
        !wsserver::NormaliseOrigin(std::string_view(word).substr(kOrigin.size()))) {
      line.action = CommandLine::Action::kError;
      line.error = "zorvi: " + word + ": not an origin (scheme://host[:port])\n";
      return line;
    }
  }
  std::vector<const char*> pointers;
  pointers.reserve(words.size());
  for (const std::string& word : words) pointers.push_back(word.c_str());
  if (!ParseArguments(argc, pointers.data(), &line.settings)) {
    line.action = CommandLine::Action::kUsage;
    return line;
  }
  // Port 0 from a failed -p scan lands here, as does anything above kMaxPort; the settings are
  // still returned with the error.
  if (line.settings.port < 1 || line.settings.port > kMaxPort) {
    line.action = CommandLine::Action::kError;
    line.error = "zorvi: port " + std::to_string(line.settings.port) + " is not between 1 and " +
                 std::to_string(kMaxPort) + " (give it as -p<port>)\n";
  }
  return line;
}

std::string HelpText(int port) {
  return UsageText(port) +
         "       --allow-origin=ORIGIN = Only pages from this origin may connect (repeatable)\n"
         "       --allow-server=HOST[:PORT] = The test servers pages may use, whatever their "
         "origin (repeatable)\n"
         "       --update-host=HOST[:PORT] = The update server of a managed agent\n"
         "       -h, --help = Prints this text\n"
         "Words: install, uninstall, reinstall (the service), nogui, quiet, managed; an "
         "argument with ? prints the usage\n";
}

std::string UsageText(int port) {
  char text[160];
  std::snprintf(text, sizeof(text),
                "Zorvi V%d.%d\nOptions:\n       -p = Sets Websocket server port (default=%d)\n",
                agent::kVersionMajor, agent::kVersionMinor, port);
  return text;
}

}  // namespace zorvi::host
