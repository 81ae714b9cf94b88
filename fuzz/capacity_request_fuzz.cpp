// plimsek-server's side of the capacity protocol: the readers of the agent's datagrams on any
// bytes, and an upstream stream fed with them as the service would (record count from the
// begin, capped here so that a fuzz run stays small).
//
// Input layout: the whole input is one datagram, in a heap buffer of exactly its size so that
// ASan reports any read past it. Invariants: each reader answers only when the datagram holds its
// fixed part; an UpstreamData keeps a sequence number only when it holds 46 bytes; the pages of a
// stream stay within the 1990 bytes an agent reads, and their count is at least one.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz_check.h"
#include "testserver/capacity/capacity_messages.h"
#include "testserver/capacity/upstream_stream.h"

using namespace zorvi::testserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::string_view bytes(copy.get(), size);

  (void)DatagramType(bytes);
  if (ReadInfoRequest(bytes)) FUZZ_CHECK(size >= 10);
  if (ReadResultRequest(bytes)) FUZZ_CHECK(size >= 39);
  if (ReadBeginDownstream(bytes)) FUZZ_CHECK(size >= 44);
  if (const auto d = ReadUpstreamData(bytes)) {
    FUZZ_CHECK(size >= 10);
    FUZZ_CHECK(d->sequence.has_value() == (size >= 46));
  }
  if (auto b = ReadBeginUpstream(bytes)) {
    FUZZ_CHECK(size >= 45);
    b->total_packets %= 50000;
    UpstreamStream stream(*b, 7, 1000);
    // The begin's own bytes, sent as data packets, count into the stream.
    for (int i = 0; i < 4; ++i) {
      const auto d = ReadUpstreamData(bytes);
      stream.Arrive(1000 + i * 100, size, d ? d->sequence : std::nullopt);
    }
    FUZZ_CHECK(stream.PageCount() >= 1);
    FUZZ_CHECK(stream.LossHundredths() >= 0 && stream.LossHundredths() <= 10000);
    for (int page : {0, 1, stream.PageCount() - 1, 255}) {
      const std::string p = stream.Page(1, static_cast<uint8_t>(page));
      FUZZ_CHECK(p.size() >= kCapPageHeadBytes && p.size() <= 1990);
    }
  }
  return 0;
}
