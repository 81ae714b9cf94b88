/*
 * Registers the capacity options on a CLI11 subcommand and copies the chosen ones into the test's
 * options. AddCapacityOptions must run before parsing: it binds each option to a field of
 * CapacityCliValues and attaches a range or member check, so CLI11 refuses a bad value during the
 * parse itself. FinishCapacityOptions runs after the parse with the same values and subcommand. It
 * copies a field into TestOptions only when its option appeared on the command line, so the zero
 * defaults of CapacityCliValues never reach the test, and an option left out stays empty.
 */
#include "page/cli/capacity_command_line.h"

namespace zorvi::pagecli {
namespace {

// The agent's bounds (its capacity wrapper refuses anything outside them).
constexpr int kMinPacketSize = 46;
constexpr int kMaxPacketSize = 1990;
// Bounds all four rate options. The two initial rates start at 1, while the two caps start at 0
// because 0 is the cap's "none".
constexpr int kMaxRateKilobytes = 1000000;
constexpr int kMaxConfirmations = 20;
constexpr int kMaxLossWaitMs = 60000;

}  // namespace

// group puts every capacity option under one heading in the subcommand's help.
void AddCapacityOptions(CLI::App* sub, CapacityCliValues* v, const char* group) {
  sub->add_option("--packet-size", v->packet_size, "bytes per datagram (udppacketsize)")
      ->check(CLI::Range(kMinPacketSize, kMaxPacketSize))
      ->option_text("BYTES")
      ->group(group);
  sub->add_option("--initial", v->initial_down,
                  "rate the downstream search starts at, kilobytes per second "
                  "(udpinitialbandwidth)")
      ->check(CLI::Range(1, kMaxRateKilobytes))
      ->option_text("KBYTES/S")
      ->group(group);
  sub->add_option("--initial-up", v->initial_up,
                  "rate the upstream search starts at (udpinitialubandwidth)")
      ->check(CLI::Range(1, kMaxRateKilobytes))
      ->option_text("KBYTES/S")
      ->group(group);
  sub->add_option("--max", v->max_down,
                  "downstream cap, kilobytes per second; 0 for none (udpmaxbandwidth)")
      ->check(CLI::Range(0, kMaxRateKilobytes))
      ->option_text("KBYTES/S")
      ->group(group);
  sub->add_option("--max-up", v->max_up, "upstream cap (udpmaxubandwidth)")
      ->check(CLI::Range(0, kMaxRateKilobytes))
      ->option_text("KBYTES/S")
      ->group(group);
  sub->add_option("--confirmations", v->confirmations,
                  "searches per direction before the final stream (confirmations)")
      ->check(CLI::Range(1, kMaxConfirmations))
      ->option_text("N")
      ->group(group);
  sub->add_option("--loss-wait", v->loss_wait, "pause after a stream that lost packets (losswait)")
      ->check(CLI::Range(0, kMaxLossWaitMs))
      ->option_text("MS")
      ->group(group);
  sub->add_option("--significant-loss", v->significant_loss,
                  "loss from which a stream counts as lossy, whole per cent (significantloss)")
      ->check(CLI::Range(0, 100))
      ->option_text("PERCENT")
      ->group(group);
  // 0 passes the check and is sent as 0; reading it as 0.10 % is left to the agent.
  sub->add_option("--no-loss", v->no_loss,
                  "loss up to which a stream counts as loss-free, whole per cent; 0 means "
                  "0.10 % (noloss)")
      ->check(CLI::Range(0, 100))
      ->option_text("PERCENT")
      ->group(group);
  // IsMember refuses any other word during the parse, so in FinishCapacityOptions anything other
  // than "download" or "upload" can only be "both".
  sub->add_option("--direction", v->direction, "both, download or upload (dodownload, doupload)")
      ->check(CLI::IsMember({"both", "download", "upload"}))
      ->option_text("both|download|upload")
      ->group(group);
}

void FinishCapacityOptions(const CapacityCliValues& v, const CLI::App& sub, TestOptions* t) {
  // count() tells whether the option appeared at all, so an explicit 0 such as --max 0 is copied,
  // while an option left out is not.
  const auto given = [&](const char* name) { return sub.count(name) > 0; };
  CapacityOptions& c = t->capacity;
  if (given("--packet-size")) c.packet_size = v.packet_size;
  if (given("--initial")) c.initial_down_kbytes = v.initial_down;
  if (given("--initial-up")) c.initial_up_kbytes = v.initial_up;
  if (given("--max")) c.max_down_kbytes = v.max_down;
  if (given("--max-up")) c.max_up_kbytes = v.max_up;
  if (given("--confirmations")) c.confirmations = v.confirmations;
  if (given("--loss-wait")) c.loss_wait_ms = v.loss_wait;
  if (given("--significant-loss")) c.significant_loss_percent = v.significant_loss;
  if (given("--no-loss")) c.no_loss_percent = v.no_loss;
  // Without --direction, t->direction keeps whatever value it already held.
  if (given("--direction")) {
    t->direction = v.direction == "download" ? DirectionChoice::kDownload
                   : v.direction == "upload" ? DirectionChoice::kUpload
                                             : DirectionChoice::kBoth;
  }
}

}  // namespace zorvi::pagecli
