// DataInputStream driven by a small program of reads. Input layout: byte 0 % 32 = number of op
// bytes that follow; the rest is the datagram. Op byte: low 3 bits pick ReadU8, ReadU16,
// ReadU32, ReadI32, ReadU64, ReadBytes(n), Skip(n) or Skip(SIZE_MAX - n), with n = op >> 3.
//
// Invariants, checked against a model of the stream after every op: a read succeeds exactly
// when it fits in what is left; position() never exceeds the length; failed() is sticky;
// remaining() is 0 once failed, else length - position(); a failed read leaves its output
// untouched. Writing what was read back with DataOutputStream (zeros for skipped bytes) gives
// the consumed part of the datagram. The datagram sits in a heap buffer of exactly its size,
// so ASan reports any read past it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/data_stream.h"
#include "fuzz_check.h"

using zorvi::engine::DataInputStream;
using zorvi::engine::DataOutputStream;

namespace {

constexpr uint8_t kUntouched = 0xA5;

uint64_t BigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t op_count = std::min<size_t>(data[0] % 32, size - 1);
  const uint8_t* ops = data + 1;
  const size_t length = size - 1 - op_count;
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[length]);
  if (length != 0) std::memcpy(datagram.get(), ops + op_count, length);
  const uint8_t* bytes = datagram.get();

  DataInputStream in(bytes, length);
  DataOutputStream out(length + 1);  // 0 would mean the default capacity
  std::vector<uint8_t> expected;     // the consumed bytes, skipped ones zeroed
  size_t pos = 0;
  bool failed = false;

  for (size_t i = 0; i < op_count; ++i) {
    const unsigned kind = ops[i] & 7;
    const size_t n = ops[i] >> 3;
    static constexpr size_t kFixedSize[] = {1, 2, 4, 4, 8};
    const size_t want = kind < 5 ? kFixedSize[kind] : kind == 7 ? SIZE_MAX - n : n;
    const bool fits = !failed && want <= length - pos;

    // Every output starts as a pattern that a failed read must leave in place.
    uint8_t buf[32];
    std::memset(buf, kUntouched, sizeof(buf));
    uint64_t got = 0;
    bool kept = false;
    bool ok = false;
    switch (kind) {
      case 0: {
        uint8_t v = 0xA5;
        ok = in.ReadU8(&v);
        if (ok) out.WriteU8(v);
        got = v;
        kept = v == 0xA5;
        break;
      }
      case 1: {
        uint16_t v = 0xA5A5;
        ok = in.ReadU16(&v);
        if (ok) out.WriteU16(v);
        got = v;
        kept = v == 0xA5A5;
        break;
      }
      case 2: {
        uint32_t v = 0xA5A5A5A5u;
        ok = in.ReadU32(&v);
        if (ok) out.WriteU32(v);
        got = v;
        kept = v == 0xA5A5A5A5u;
        break;
      }
      case 3: {
        int32_t v = -0x5A5A5A5B;  // bit pattern 0xA5A5A5A5
        ok = in.ReadI32(&v);
        if (ok) out.WriteI32(v);
        got = static_cast<uint32_t>(v);
        kept = v == -0x5A5A5A5B;
        break;
      }
      case 4: {
        uint64_t v = 0xA5A5A5A5A5A5A5A5ull;
        ok = in.ReadU64(&v);
        if (ok) out.WriteU64(v);
        got = v;
        kept = v == 0xA5A5A5A5A5A5A5A5ull;
        break;
      }
      case 5:
        ok = in.ReadBytes(buf, n);
        if (ok) out.WriteBytes(buf, n);
        break;
      default:
        ok = in.Skip(want);
        if (ok) out.WriteZeros(want);
        break;
    }

    FUZZ_CHECK(ok == fits);
    if (kind < 5) FUZZ_CHECK(ok ? got == BigEndian(bytes + pos, want) : kept);
    if (kind == 5) {
      const size_t copied = ok ? n : 0;
      if (copied != 0) FUZZ_CHECK(std::memcmp(buf, bytes + pos, copied) == 0);
      for (size_t b = copied; b < sizeof(buf); ++b) FUZZ_CHECK(buf[b] == kUntouched);
    }
    if (ok) {
      if (kind >= 6) {
        expected.insert(expected.end(), want, 0);
      } else {
        expected.insert(expected.end(), bytes + pos, bytes + pos + want);
      }
      pos += want;
    } else {
      failed = true;
    }

    FUZZ_CHECK(in.position() == pos);
    FUZZ_CHECK(in.position() <= length);
    FUZZ_CHECK(in.failed() == failed);
    FUZZ_CHECK(in.remaining() == (failed ? 0 : length - pos));
  }

  FUZZ_CHECK(out.ok());
  FUZZ_CHECK(out.size() == expected.size());
  FUZZ_CHECK(expected.empty() || std::memcmp(out.data(), expected.data(), expected.size()) == 0);
  return 0;
}
