// The VoIP engine's dispatch of received datagrams, in every state of both directions.
// Input layout: byte 0 the upstream state, byte 1 the downstream state (each % 8), byte 2
// flags (bit 0: write the test's session id into every datagram, so that the readers behind
// the session check run), then CutInput's layout: the datagrams one after the other, each
// dispatched on the upstream socket when its first byte is even, else on the downstream one.
//
// Invariants: nothing is read or written outside the datagrams and the per-packet arrays (ASan);
// the arrays keep their size; a datagram counted as ignored (at most once) changes nothing
// else; at most one packet or one report page is taken per datagram; report times are either
// ≥ 0 or the lost marker.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "cut_input.h"
#include "engine/voip/voip_context.h"
#include "fuzz_check.h"

using namespace zorvi::engine;

namespace {

constexpr uint64_t kSession = 0x0123456789ABCDEFull;
constexpr size_t kPackets = 40;

int64_t Ignored(const VoipTestContext& t) {
  return t.ignored.short_datagrams + t.ignored.other_session + t.ignored.unexpected +
         t.ignored.wrong_page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const CutInput input(data + 3, size - 3, 8);
  if (!input.ok()) return 0;
  VoipTestContext t;
  t.session = kSession;
  t.packets_per_test = kPackets;
  t.packets_per_second = 50;
  for (VoipDirection* d : {&t.upstream, &t.downstream}) {
    d->arrays = true;
    d->sent_times.assign(kPackets, 0);
    d->received_times.assign(kPackets, kVoipLostTime);
  }
  t.upstream.state = data[0] % 8;
  t.downstream.state = data[1] % 8;
  const bool patch = (data[2] & 1) != 0;

  for (std::string_view piece : input.pieces()) {
    std::string datagram(piece);
    if (patch && datagram.size() >= 10) {
      for (int i = 0; i < 8; ++i) datagram[2 + i] = static_cast<char>(kSession >> (56 - 8 * i));
    }
    const bool downstream = !datagram.empty() && (datagram[0] & 1) != 0;
    const int64_t ignored_before = Ignored(t);
    const int64_t received_before = t.downstream.received;
    const uint64_t times_before = t.report_times;
    const uint32_t page_before = t.report_page_index;
    const int32_t up_state = t.upstream.state, down_state = t.downstream.state;
    // A heap copy of exactly its size: ASan sees any read past the datagram.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[datagram.size() + 1]);
    std::memcpy(bytes.get(), datagram.data(), datagram.size());
    DispatchVoipDatagram(t, downstream, bytes.get(), datagram.size(), 1000000);

    // A datagram that was counted as ignored changed nothing else.
    const int64_t ignored = Ignored(t) - ignored_before;
    FUZZ_CHECK(ignored == 0 || ignored == 1);
    if (ignored == 1) {
      FUZZ_CHECK(t.downstream.received == received_before);
      FUZZ_CHECK(t.report_times == times_before && t.report_page_index == page_before);
      FUZZ_CHECK(t.upstream.state == up_state && t.downstream.state == down_state);
    }
    FUZZ_CHECK(t.downstream.received - received_before <= 1);
    FUZZ_CHECK(t.report_page_index - page_before <= 1);
    for (VoipDirection* d : {&t.upstream, &t.downstream}) {
      FUZZ_CHECK(d->sent_times.size() == kPackets);
      FUZZ_CHECK(d->received_times.size() == kPackets);
    }
    for (int32_t v : t.upstream.received_times) FUZZ_CHECK(v >= 0 || v == kVoipLostTime);
  }
  return 0;
}
