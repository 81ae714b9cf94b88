// The agent's reader of the capacity service's datagrams: ParseServerDatagram on any bytes, and
// the entries of a result page copied into a record array of any size.
//
// Input layout: byte 0 = the record count (0..255) for the page entries, byte 1 bit 0 = whether
// the session id compared against is the datagram's own (so that the per-type readers run) or a
// fixed one; the rest is the datagram, in a heap buffer of exactly its size so that ASan reports
// any read past it.
//
// Invariants: the kind matches the length each type needs (a good kind never comes from a
// datagram shorter than its type's fields; kForeignSession only with another session); the
// entries stored never exceed the records nor the whole entries the datagram holds, and every
// record touched lies in the array.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/capacity/capacity_wire.h"
#include "fuzz_check.h"

using namespace zorvi::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t record_count = data[0];
  const bool own_session = (data[1] & 1) != 0;
  const size_t length = size - 2;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(datagram.get(), data + 2, length);

  uint64_t session = 0x1122334455667788ull;
  if (own_session && length >= kServerHeadBytes) {
    session = 0;
    for (size_t i = 2; i < 10; ++i) session = session << 8 | datagram[i];
  }
  const ParsedDatagram d = ParseServerDatagram(datagram.get(), length, session);
  static constexpr size_t kNeeds[] = {0, 0, 0, 14, 14, 50, 18, 38};
  switch (d.kind) {
    case ServerDatagram::kTooShort:
    case ServerDatagram::kUnknownType:
      break;
    case ServerDatagram::kForeignSession:
      FUZZ_CHECK(length >= kServerHeadBytes && d.session != session);
      break;
    default:
      FUZZ_CHECK(length >= kNeeds[static_cast<size_t>(d.kind)]);
      FUZZ_CHECK(d.session == session);
      break;
  }
  if (d.kind == ServerDatagram::kPage) {
    std::vector<PacketRecord> records(record_count, PacketRecord{0, 0});
    const size_t stored =
        ApplyResultPageEntries(datagram.get(), length, d.page, records.data(), records.size());
    FUZZ_CHECK(stored <= records.size());
    FUZZ_CHECK(stored <= (length - kResultPageHeadBytes) / kResultEntryBytes);
    FUZZ_CHECK(stored <= d.page.entry_count);
  }
  return 0;
}
