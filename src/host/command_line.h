// The agent's command line.
//
// Every argument is compared without regard to case. "managed" anywhere (the program name
// included) sets the managed flag; from the second argument on, an argument containing '?'
// asks for the usage text; "install", "uninstall", "reinstall" and "nogui" set their flags;
// anything else is an option word: "-…p<digits>" sets the port from the digits right after
// the first p/P (none gives 0), "quiet" and "managed" set their flags, other words are ignored.
// Two security options (long form, value after '='; each may be repeated) come first, so that
// their letters are never read as the port option:
//   --allow-origin=<origin>   pages from this origin only may connect ("https://a.example")
//   --allow-server=<host[:port]>   the test servers a page may select or test against
//   --update-host=<host[:port]>    the update server of a managed agent (the last one counts)
// The same can be given in the settings file (ReadSettingsFile), one per line; the command line
// wins over the file for the update host.
//
// ReadCommandLine is the strict reading the program uses around that grammar: "--help", "-h"
// (and "-help") ask for HelpText; an argument that begins with "--" and is not one of the long
// options above with a value (names in any case) is an error, as is an --allow-origin value that
// is no origin (wsserver/origin.h), so that a misspelt option never falls through to the port
// option's letter scan ("--allow-orign=https://x" would set port 0 from the p of "https"); and a
// port outside 1..kMaxPort ends the agent, since no page could find a listener there. The first
// '?', help or error argument decides. The description's words ("install", "nogui", "-p40000",
// "-P", "-xp", "?") mean what they always meant.
//
// Thread safety: pure functions over the settings record.
#pragma once

#include <string>
#include <vector>

namespace zorvi::host {

inline constexpr int kDefaultPort = 32658;
// The highest port the command line takes (the secure listener's port + 2 above 65535 fails to
// bind, and says so).
inline constexpr int kMaxPort = 65535;
// The exit code for a command line the agent does not understand.
inline constexpr int kBadCommandLineExit = 2;

struct AgentSettings {
  int port = kDefaultPort;
  int secure_port = kDefaultPort + 2;  // recomputed as port + 2 when the agent starts
  bool quiet = false;
  bool managed = false;
  bool install = false;
  bool uninstall = false;
  bool no_console = false;
  std::vector<std::string> allowed_origins;  // empty: pages of any origin may connect
  std::vector<std::string> allowed_servers;  // empty: any test server
  std::string update_host;                   // empty: no update server, the updater stays off
};

// False when an argument asked for the usage text (the caller prints UsageText and exits 0).
bool ParseArguments(int argc, const char* const* argv, AgentSettings* settings);
void ParseOption(const std::string& text, AgentSettings* settings);
// Reads "key=value" lines of the settings file ("zorvi.conf" in the program directory): the
// keys allow-origin and allow-server add to the lists as the options do, update-host sets the
// update server unless the command line named one; '#' starts a comment line; blanks around
// key and value are dropped; unknown keys are ignored. False when the file cannot be read (a
// missing file is no error for the caller).
bool ReadSettingsFile(const std::string& path, AgentSettings* settings);
inline constexpr const char* kSettingsFileName = "zorvi.conf";

// "Zorvi V5.46\nOptions:\n       -p = Sets Websocket server port (default=<port>)\n".
std::string UsageText(int port);
// The usage text followed by the long options and the words, one option per line
// ("       --allow-origin=ORIGIN = ..."), as --help prints it.
std::string HelpText(int port);

struct CommandLine {
  enum class Action {
    kRun,    // start (or run the maintenance the settings ask for)
    kUsage,  // print UsageText and exit 0 (an argument with '?')
    kHelp,   // print HelpText and exit 0
    kError,  // print error and HelpText on standard error and exit kBadCommandLineExit
  };
  Action action = Action::kRun;
  AgentSettings settings;
  std::string error;  // "zorvi: ...\n"
};
CommandLine ReadCommandLine(int argc, const char* const* argv);

}  // namespace zorvi::host
