// "zorvi-page voip": runs a VoIP test through the agent with a progress line on the error
// stream and prints the result table (or the JSON object) on the output stream.
//
// The session (connect, version exchange, request, receive loop) is the one every test uses
// (page_session.h); what the VoIP run means is read from its messages here (voip_result.h).
//
// Thread safety: one call at a time per pair of streams. Failures: the exit code.
#pragma once

#include <string>
#include <string_view>

#include "page/cli/agent_event.h"
#include "page/cli/page_cli.h"
#include "page/cli/page_session.h"
#include "page/cli/voip_result.h"

namespace zorvi::pagecli {

// True when the command line asks for the VoIP test.
bool IsVoipCommand(int argc, const char* const* argv);
int RunVoipPageCli(int argc, const char* const* argv, CliStreams streams);

// Collects a VoIP run from the agent's messages, and draws its progress line when asked to.
class VoipRunObserver : public RunObserver {
 public:
  VoipRunObserver(std::ostream& progress_out, bool draw) : out_(progress_out), draw_(draw) {}
  void OnMessage(const std::string& message, const AgentEvent& event) override;
  // Erases the progress line.
  void Finish();
  VoipRun& run() { return run_; }

 private:
  void Draw(const std::string& line);

  std::ostream& out_;
  const bool draw_;
  std::string drawn_;
  VoipRun run_;
};

}  // namespace zorvi::pagecli
