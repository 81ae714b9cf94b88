// The SIP probe's reader of a server's responses, fed in pieces as the socket hands them over.
// Input layout: byte 0 picks the method (% 3: REGISTER, INVITE with its SDP, BYE), then
// CutInput's layout. A new round is started whenever the reader asks for one.
//
// Invariants: nothing is read past the input (ASan); the result is -1 or the time since the
// round's send; a transaction never runs more than two rounds; once it finished or ended it
// asks for nothing more; the time mark never goes back.
#include <cstdint>
#include <string>

#include "cut_input.h"
#include "engine/voip/sip_message.h"
#include "fuzz_check.h"

using namespace zorvi::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kMethods[] = {"REGISTER", "INVITE", "BYE"};
  const int method = data[0] % 3;
  const CutInput input(data + 1, size - 1, 16);
  if (!input.ok()) return 0;
  const std::string local = "10.0.0.7:40312";
  // Transactions 1, 2 and 3 of a probe that runs all three: answers naming another are ignored.
  SipResponseReader reader(kMethods[method], method + 1, "sip:" + local,
                           method == 1 ? SipSdpBody(local) : std::string());
  uint32_t now = 1000;
  reader.StartRound(SipViaLine(true, local), now);
  for (std::string_view piece : input.pieces()) {
    now += 3;
    const uint32_t mark = reader.last_mark();
    const SipResponseReader::Step step = reader.Feed(piece, now);
    FUZZ_CHECK(reader.last_mark() >= mark);
    FUZZ_CHECK(reader.result() == -1 || (reader.result() >= 0 && reader.result() <= 3 * 64));
    FUZZ_CHECK(reader.rounds() <= kSipMaxRounds);
    if (step == SipResponseReader::Step::kFinished) FUZZ_CHECK(reader.result() >= 0);
    if (step == SipResponseReader::Step::kFinished || step == SipResponseReader::Step::kEnded) {
      break;
    }
    if (step == SipResponseReader::Step::kNewRound) {
      FUZZ_CHECK(reader.rounds() < kSipMaxRounds);
      reader.StartRound(SipViaLine(true, local), now);
    }
  }
  return 0;
}
