#include "page/cli/voip_cli.h"

#include <exception>
#include <vector>

#include "page/cli/progress_display.h"
#include "page/cli/voip_cli_options.h"

namespace zorvi::pagecli {
namespace {

constexpr char kProgramName[] = "zorvi-page";
constexpr std::string_view kResultPrefix = "100";

}  // namespace

bool IsVoipCommand(int argc, const char* const* argv) {
  return argc > 1 && std::string_view(argv[1]) == "voip";
}

void VoipRunObserver::Draw(const std::string& line) {
  if (!draw_ || line == drawn_) return;
  out_ << "\r\x1b[K" << line << std::flush;
  drawn_ = line;
}

void VoipRunObserver::Finish() {
  if (draw_ && !drawn_.empty()) out_ << "\r\x1b[K" << std::flush;
  drawn_.clear();
}

void VoipRunObserver::OnMessage(const std::string&, const AgentEvent& event) {
  switch (event.kind) {
    case EventKind::kVersionReply:
      run_.agent_version = event.text;
      break;
    case EventKind::kInitialising:
    case EventKind::kConnecting:
    case EventKind::kWaitingForServer:
      Draw(std::string("voip  ") + (event.kind == EventKind::kWaitingForServer ? "waiting"
                                    : event.kind == EventKind::kConnecting     ? "connecting"
                                                                               : "starting"));
      break;
    case EventKind::kProgress: {
      const int filled = event.progress.percent * kProgressBarWidth / 100;
      Draw("voip [" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(kProgressBarWidth - filled), '-') + "] " +
           std::to_string(event.progress.percent) + "%");
      break;
    }
    case EventKind::kError:
      if (IsVoipNotice(event.text)) {
        run_.notices.push_back(event.text);
      } else if (!run_.error_code) {
        run_.error_code = event.code;
        run_.message = event.text;
      }
      break;
    case EventKind::kResult:
      break;  // read from the raw message below
    case EventKind::kAudit:
      run_.audit = event.text;
      break;
    case EventKind::kReportId:
      run_.report_id = event.report.report_id;
      run_.group_id = event.report.group_id;
      break;
    default:
      break;
  }
}

int RunVoipPageCli(int argc, const char* const* argv, CliStreams streams) {
  const VoipCliRequest request = ParseVoipCommandLine(argc, argv);
  if (!request.run) {
    streams.out << request.out_text;
    streams.err << request.err_text;
    return request.exit_code;
  }
  try {
    VoipRunObserver observer(streams.err, request.progress && streams.err_is_terminal);
    // The results message is read whole (its per-packet lists hold commas the generic reader
    // does not keep), by a second observer that sees the raw text.
    struct ResultReader : RunObserver {
      VoipRun* run;
      void OnMessage(const std::string& message, const AgentEvent& event) override {
        if (event.kind != EventKind::kResult) return;
        // "%%" and 18 header digits, then "100" and the fields.
        if (message.compare(20, kResultPrefix.size(), kResultPrefix) == 0) {
          ReadVoipResults(std::string_view(message).substr(20 + kResultPrefix.size()), run);
        }
      }
    } results;
    results.run = &observer.run();
    MessageLog log(streams.err, nullptr);
    std::vector<RunObserver*> observers;
    if (request.verbose) observers.push_back(&log);
    observers.push_back(&observer);
    observers.push_back(&results);
    if (request.verbose) {
      streams.err << kProgramName << ": request " << BuildTestRequest(request.params) << '\n';
    }
    // The session's own reading of the run only decides when it is over and how the
    // connection went; what the VoIP run came to is made from the messages above.
    const RunOutcome outcome =
        RunPageTest(TestKind::kSpeed, request.params, request.session, observers);
    observer.Finish();
    VoipRun& run = observer.run();
    if (run.agent_version.empty()) run.agent_version = outcome.agent_version;
    switch (outcome.status) {
      case RunStatus::kConnectFailed:
      case RunStatus::kVersionRefused:
      case RunStatus::kUnknownTestType:
      case RunStatus::kConnectionDropped:
      case RunStatus::kTimedOut:
        if (!run.results || outcome.status != RunStatus::kConnectionDropped) {
          run.status = outcome.status;
          run.message = outcome.message;
        }
        break;
      default:
        break;
    }
    DecideVoipStatus(&run);
    if (request.json) {
      streams.out << VoipRunToJson(run, request.session.agent_url, request.server).dump(2) << '\n';
    } else {
      streams.out << FormatVoipTable(run, request.server);
    }
    streams.out.flush();
    if (run.status != RunStatus::kOk) {
      streams.err << kProgramName << ": " << run.message;
      if (run.error_code) streams.err << " (agent error " << *run.error_code << ")";
      streams.err << '\n';
    }
    return ExitCode(run.status);
  } catch (const std::exception& e) {
    streams.err << kProgramName << ": internal error: " << e.what() << '\n';
    return kExitInternal;
  }
}

}  // namespace zorvi::pagecli
