/*
 * Registers the speed-family options on a CLI11 subcommand, copies only those the user gave into
 * TestOptions, and runs a request to print its outcome. AddSpeedOptions and FinishSpeedOptions
 * must agree on option names, because the second checks each one by name with count(). Options
 * that were not given leave their TestOptions fields unchanged. RunSpeedCommand sets up the
 * observers, runs RunPageTest, then writes either the result table or a JSON object to out, and
 * ends with PrintEnd.
 */
#include "page/cli/speed_cli.h"

#include <vector>

#include "page/cli/capacity_output.h"
#include "page/cli/option_checks.h"
#include "page/cli/progress_display.h"
#include "page/cli/result_json.h"
#include "page/cli/result_table.h"
#include "page/cli/run_outcome.h"

namespace zorvi::pagecli {
namespace {

// The agent's own bounds; a value outside them would only come back as its "invalid
// parameters" error.
constexpr int kMaxDurationMs = 600000;
constexpr int kMaxSessions = 64;
constexpr int kMaxRttTests = 100;
// 64 MiB, the ceiling for both the receive and the send buffer size.
constexpr int kMaxBufferBytes = 64 * 1024 * 1024;

}  // namespace

void AddSpeedOptions(CLI::App* sub, SpeedCliValues* v, TestKind kind, const char* group) {
  // The help differs by kind because the speed test times each direction separately.
  sub->add_option("--duration", v->duration,
                  kind == TestKind::kSpeed ? "test time of each direction in ms (testtime)"
                                           : "test time in ms (testtime)")
      ->check(CLI::Range(1, kMaxDurationMs))
      ->option_text("MS")
      ->group(group);
  // OneOrTwo validates both forms, N and DOWN,UP, within 1..kMaxSessions. FinishSpeedOptions
  // relies on this when it parses the same text with the same bounds.
  sub->add_option("--sessions", v->sessions,
                  kind == TestKind::kSpeed
                      ? "fixed TCP sessions, for both directions or as DOWN,UP (displayspeed=end, "
                        "numsockets, numusockets); default: the agent chooses"
                      : "TCP sessions (numsockets; a second number sets numusockets, which only "
                        "the audit shows)")
      ->check(OneOrTwo(1, kMaxSessions, "sessions"))
      ->option_text("N[,UP]")
      ->group(group);
  sub->add_option("--transport", v->transport, "socket or http (downtype, uptype)")
      ->check(CLI::IsMember({"socket", "http"}))
      ->option_text("socket|http")
      ->group(group);
  // Only the speed test has --direction, and FinishSpeedOptions guards its use by kind as well.
  if (kind == TestKind::kSpeed) {
    sub->add_option("--direction", v->direction, "both, download or upload (dodownload, doupload)")
        ->check(CLI::IsMember({"both", "download", "upload"}))
        ->option_text("both|download|upload")
        ->group(group);
  }
  sub->add_option("--rtt-before", v->rtt_before, "RTT tests before the transfer (rttnumtests1)")
      ->check(CLI::Range(0, kMaxRttTests))
      ->option_text("N")
      ->group(group);
  sub->add_option("--rtt-after", v->rtt_after,
                  kind == TestKind::kSpeed
                      ? "RTT tests after each direction (rttnumtests2, rttnumtests)"
                      : "RTT tests after the transfer (rttnumtests2)")
      ->check(CLI::Range(0, kMaxRttTests))
      ->option_text("N")
      ->group(group);
  // The lower bound is 0 here, unlike sessions.
  sub->add_option("--buffers", v->buffers,
                  "socket buffer bytes, for both or as RECEIVE,SEND (recbuff, sendbuff)")
      ->check(OneOrTwo(0, kMaxBufferBytes, "buffer sizes"))
      ->option_text("BYTES[,SEND]")
      ->group(group);
  // The value is passed on as typed, after PageValueCheck, because the agent compares it with "no"
  // exactly.
  if (kind == TestKind::kEfficiency) {
    sub->add_option("--final-report", v->final_report,
                    "finalreport as the page sends it: the agent posts a report only when it is "
                    "exactly \"no\" (its default)")
        ->check(PageValueCheck())
        ->option_text("TEXT")
        ->group(group);
  }
}

void FinishSpeedOptions(const SpeedCliValues& v, TestKind kind, const CLI::App& sub,
                        TestOptions* t) {
  // count() tells given options from their zero or empty defaults, so an unset option never
  // overwrites what TestOptions already holds.
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  if (given("--duration")) t->duration_ms = v.duration;
  if (given("--sessions")) {
    // The dereference relies on OneOrTwo having accepted this text with the same bounds. A missing
    // second part falls back to the first, so "4" gives 4 down and 4 up, and "4,2" gives 4 down
    // and 2 up.
    const auto s = ParseOneOrTwo(v.sessions, 1, kMaxSessions);
    t->down_sessions = s->first;
    t->up_sessions = s->second ? s->second : s->first;
  }
  if (given("--transport")) t->transport = v.transport;
  if (kind == TestKind::kSpeed && given("--direction")) {
    // IsMember admits only the three words, so anything other than download or upload here is
    // "both".
    t->direction = v.direction == "download" ? DirectionChoice::kDownload
                   : v.direction == "upload" ? DirectionChoice::kUpload
                                             : DirectionChoice::kBoth;
  }
  if (given("--rtt-before")) t->rtt_before = v.rtt_before;
  if (given("--rtt-after")) t->rtt_after = v.rtt_after;
  if (given("--buffers")) {
    const auto b = ParseOneOrTwo(v.buffers, 0, kMaxBufferBytes);
    t->recv_buffer = b->first;
    t->send_buffer = b->second ? b->second : b->first;
  }
  if (kind == TestKind::kEfficiency && given("--final-report")) t->final_report = v.final_report;
}

int RunSpeedCommand(const CliRequest& request, CliStreams streams) {
  const TestKind kind = request.test.kind;
  const ProgressStyle style = ProgressStyleFor(request.progress, streams);
  ProgressDisplay progress(streams.err, style);
  MessageLog log(streams.err, &progress);
  // Observer order: the message log when verbose, then the progress display, then the capacity
  // cycle log for a capacity run.
  std::vector<RunObserver*> observers;
  if (request.verbose) observers.push_back(&log);
  observers.push_back(&progress);
  // The capacity test's line per finished stream (collected for --json in any case).
  CapacityCycleLog cycles(streams.err, &progress, request.progress);
  if (kind == TestKind::kCapacity) observers.push_back(&cycles);
  if (request.verbose) PrintRequest(request, streams);

  // RunPageTest returns with the outcome once the run is over; progress.Finish then closes the
  // progress line before anything is written to out.
  const RunOutcome outcome = RunPageTest(kind, request.params, request.session, observers);
  progress.Finish();

  if (request.json) {
    nlohmann::json json = OutcomeToJson(outcome, request.session.agent_url, request.test.server);
    // The cycles come from the log, which collects them whatever the progress setting.
    if (kind == TestKind::kCapacity) json["cycles"] = CapacityCyclesJson(cycles.cycles());
    streams.out << json.dump(2) << '\n';
  } else {
    streams.out << FormatResultTable(outcome);
  }
  // out is flushed so the result appears before PrintEnd writes the closing lines.
  streams.out.flush();
  PrintEnd(streams, outcome.status, outcome.message, outcome.error_code, outcome.warnings);
  return ExitCode(outcome.status);
}

}  // namespace zorvi::pagecli
