// The agent's command line.
//
// Every argument is compared without regard to case. "managed" anywhere (the program name
// included) sets the managed flag; from the second argument on, an argument containing '?'
// asks for the usage text; "install", "uninstall", "reinstall" and "nogui" set their flags;
// anything else is an option word: "-…p<digits>" sets the port from the digits right after
// the first p/P (none gives 0), "quiet" and "managed" set their flags, other words are ignored.
//
// Thread safety: pure functions over the settings record.
#pragma once

#include <string>

namespace zorvi::host {

inline constexpr int kDefaultPort = 32658;

struct AgentSettings {
  int port = kDefaultPort;
  int secure_port = kDefaultPort + 2;  // recomputed as port + 2 when the agent starts
  bool quiet = false;
  bool managed = false;
  bool install = false;
  bool uninstall = false;
  bool no_console = false;
};

// False when an argument asked for the usage text (the caller prints UsageText and exits 0).
bool ParseArguments(int argc, const char* const* argv, AgentSettings* settings);
void ParseOption(const std::string& text, AgentSettings* settings);
// "Zorvi V5.46\nOptions:\n       -p = Sets Websocket server port (default=<port>)\n".
std::string UsageText(int port);

}  // namespace zorvi::host
