/*
 * Runs the VoIP command. AddVoipOptions registers the options on a subcommand, and
 * FinishVoipOptions copies only the given ones into the test's VoipOptions. RunVoipCommand drives
 * RunPageTest with a verbose-only MessageLog, a VoipRunObserver and a ResultReader. The observer
 * fills a VoipRun and the progress line from parsed events, and the reader parses the raw results
 * message into that same VoipRun. Afterwards the session outcome may override the run's status,
 * DecideVoipStatus settles it, and the table or JSON goes to the output stream with an exit code
 * taken from the final status.
 */
#include "page/cli/voip_cli.h"

#include <string_view>
#include <vector>

#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {
namespace {

// Only result messages whose body starts with this code, right after the 20-character header, are
// passed to ReadVoipResults.
constexpr std::string_view kResultPrefix = "100";
// After an error the report id follows at once: the page waits only a little for it.
constexpr int kLingerMs = 5000;

// The results message is read whole (its per-packet lists hold commas the generic reader does
// not keep), from the raw text.
class ResultReader : public RunObserver {
 public:
  // Holds a pointer into the observer's VoipRun, so the observer must outlive this reader. In
  // RunVoipCommand the observer is declared first.
  explicit ResultReader(VoipRun* run) : run_(run) {}
  void OnMessage(const std::string& message, const AgentEvent& event) override {
    if (event.kind != EventKind::kResult) return;
    // "%%" and 18 header digits, then "100" and the fields.
    if (message.compare(20, kResultPrefix.size(), kResultPrefix) == 0) {
      // For example, with a 20-character header the fields start at index 23, just past "100".
      ReadVoipResults(std::string_view(message).substr(20 + kResultPrefix.size()), run_);
    }
  }

 private:
  VoipRun* run_;
};

}  // namespace

// Every range check rejects a bad value at parse time. The parenthesised words in the help texts
// are the page keys that each option maps to.
void AddVoipOptions(CLI::App* sub, VoipCliValues* v, const char* group) {
  sub->add_option("--lines", v->lines, "simultaneous calls (lines)")
      ->check(CLI::Range(1, 1000))
      ->option_text("N")
      ->group(group);
  sub->add_option("--rate", v->rate, "packets per second of each line (packetspersecond)")
      ->check(CLI::Range(1, 10000))
      ->option_text("N")
      ->group(group);
  sub->add_option("--duration", v->duration, "call length in seconds (simulationseconds)")
      ->check(CLI::Range(1, 3600))
      ->option_text("S")
      ->group(group);
  sub->add_option("--packet-size", v->packet_size, "payload bytes per packet (bytesperpacket)")
      ->check(CLI::Range(0, 32767))
      ->option_text("BYTES")
      ->group(group);
  sub->add_option("--discard-ms", v->discard_ms, "jitter-buffer limit in ms (discardms)")
      ->check(CLI::Range(0, 32767))
      ->option_text("MS")
      ->group(group);
  sub->add_option("--sip", v->sip,
                  "SIP requests: any of R (REGISTER), I (INVITE), B (BYE) (siptests)")
      ->check(CLI::Validator(
          [](std::string& t) -> std::string {
            return t.find_first_not_of("RIB") == std::string::npos ? "" : "expected R, I and B";
          },
          "LETTERS"))
      ->option_text("LETTERS")
      ->group(group);
  sub->add_flag("--alg", v->alg, "check for a SIP ALG (adds F to siptests)")->group(group);
  sub->add_option("--sip-transport", v->sip_transport, "udp or tcp (siptype)")
      ->check(CLI::IsMember({"udp", "tcp"}))
      ->option_text("udp|tcp")
      ->group(group);
  sub->add_option("--rtt", v->rtt, "RTT connects before the streams (rttnumtests)")
      ->check(CLI::Range(0, 100))
      ->option_text("N")
      ->group(group);
  sub->add_option("--jitter", v->jitter, "deviation or rfc3550 (r3)")
      ->check(CLI::IsMember({"deviation", "rfc3550"}))
      ->option_text("deviation|rfc3550")
      ->group(group);
  sub->add_option("--dscp", v->dscp, "DSCP value (dscp)")
      ->check(CLI::Range(0, 63))
      ->option_text("N")
      ->group(group);
}

// Only options counted on this subcommand overwrite t->voip, so absent ones keep whatever
// TestOptions already holds. The names passed to given must match those registered in
// AddVoipOptions.
void FinishVoipOptions(const VoipCliValues& v, const CLI::App& sub, TestOptions* t) {
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  VoipOptions& o = t->voip;
  if (given("--rtt")) o.rtt_tests = v.rtt;
  if (given("--packet-size")) o.packet_size = v.packet_size;
  if (given("--duration")) o.seconds = v.duration;
  if (given("--rate")) o.packets_per_second = v.rate;
  if (given("--discard-ms")) o.discard_ms = v.discard_ms;
  if (given("--lines")) o.lines = v.lines;
  if (given("--sip-transport")) o.sip_transport = v.sip_transport;
  if (given("--dscp")) o.dscp = v.dscp;
  if (given("--sip")) o.sip_tests = v.sip;
  // The flag is copied whether or not it was given, so its absence sets alg_check to false.
  o.alg_check = v.alg;
  // "deviation" sets false explicitly instead of leaving the field untouched.
  if (given("--jitter")) o.rfc3550_jitter = v.jitter == "rfc3550";
}

// Turns parsed events into VoipRun fields and progress-line updates. Progress shows a bar and the
// percent, and the second argument to Show is the step.
void VoipRunObserver::OnMessage(const std::string&, const AgentEvent& event) {
  switch (event.kind) {
    case EventKind::kVersionReply:
      run_.agent_version = event.text;
      break;
    case EventKind::kInitialising:
    case EventKind::kConnecting:
    case EventKind::kWaitingForServer: {
      // WaitingForServer maps to "waiting", Connecting to "connecting", and Initialising to
      // "starting".
      const std::string step = event.kind == EventKind::kWaitingForServer ? "waiting"
                               : event.kind == EventKind::kConnecting     ? "connecting"
                                                                          : "starting";
      line_.Show("voip  " + step, step);
      break;
    }
    case EventKind::kProgress:
      line_.Show("voip " + ProgressBar(event.progress.percent) + " " +
                     std::to_string(event.progress.percent) + "%",
                 PercentStep(event.progress.percent));
      break;
    case EventKind::kError:
      if (IsVoipNotice(event.text)) {
        run_.notices.push_back(event.text);
      } else if (!run_.error_code) {
        run_.error_code = event.code;
        run_.message = event.text;
      }
      break;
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

// Observers are listed as the log (verbose only), then the observer, then the reader. The reader
// writes into observer.run(), so both feed one VoipRun.
int RunVoipCommand(const CliRequest& request, CliStreams streams) {
  VoipRunObserver observer(streams.err, ProgressStyleFor(request.progress, streams));
  ResultReader results(&observer.run());
  MessageLog log(streams.err, observer.line());
  std::vector<RunObserver*> observers;
  if (request.verbose) observers.push_back(&log);
  observers.push_back(&observer);
  observers.push_back(&results);
  if (request.verbose) PrintRequest(request, streams);
  SessionOptions session = request.session;
  // Replaces any linger the request carried with kLingerMs.
  session.linger_ms = kLingerMs;
  // The tracker's own reading of the run only decides when it is over and how the connection
  // went; what the VoIP run came to is made from the messages above.
  const RunOutcome outcome = RunPageTest(TestKind::kVoip, request.params, session, observers);
  // Ends the progress line on the error stream before any results are printed.
  observer.line().Finish();
  VoipRun& run = observer.run();
  // A version from the version reply takes precedence; the outcome's version fills in only when
  // none arrived.
  if (run.agent_version.empty()) run.agent_version = outcome.agent_version;
  switch (outcome.status) {
    case RunStatus::kConnectFailed:
    case RunStatus::kVersionRefused:
    case RunStatus::kUnknownTestType:
    case RunStatus::kConnectionDropped:
    case RunStatus::kTimedOut:
      // A dropped connection after results arrived keeps the run's own status and message. Any
      // other listed status, or a drop before results, replaces them. Statuses outside the list
      // leave the run untouched.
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
    streams.out << VoipRunToJson(run, request.session.agent_url, request.test.server).dump(2)
                << '\n';
  } else {
    streams.out << FormatVoipTable(run, request.test.server);
  }
  streams.out.flush();
  // Printed after the output is flushed. The exit code follows the status that DecideVoipStatus
  // left.
  PrintEnd(streams, run.status, run.message, run.error_code, {});
  return ExitCode(run.status);
}

}  // namespace zorvi::pagecli
