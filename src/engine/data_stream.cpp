/*
 * Implements the big-endian writer and the bounds-checked reader. Writes clamp to the buffer's
 * remaining room. Every read goes through Take, which fails once and then keeps failing.
 */
#include "engine/data_stream.h"

#include <cstring>
#include <new>

#include "engine/engine_log.h"

namespace zorvi::engine {

DataOutputStream::DataOutputStream(size_t capacity) {
  if (capacity == 0) capacity = kDefaultCapacity;
  // On bad_alloc the object is still constructed, with ok_ false, instead of the exception leaving
  // the constructor.
  try {
    buffer_.assign(capacity, 0);
  } catch (const std::bad_alloc&) {
    LogWrite("Error creating DataOutputStream\n");
    ok_ = false;
  }
}

void DataOutputStream::WriteBytes(const void* data, size_t length) {
  // Copies only what fits: with 3 bytes of room, a 4-byte write keeps its first 3 bytes and drops
  // the rest.
  size_t room = buffer_.size() - size_;
  size_t n = length < room ? length : room;
  if (n == 0) return;
  std::memcpy(buffer_.data() + size_, data, n);
  size_ += n;
}

void DataOutputStream::WriteZeros(size_t n) {
  size_t room = buffer_.size() - size_;
  if (n > room) n = room;
  if (n == 0) return;
  std::memset(buffer_.data() + size_, 0, n);
  size_ += n;
}

void DataOutputStream::WriteU8(uint8_t v) {
  WriteBytes(&v, 1);
}

void DataOutputStream::WriteU16(uint16_t v) {
  // High byte first: 0x0204 becomes 02 04.
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  WriteBytes(b, 2);
}

void DataOutputStream::WriteU32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  WriteBytes(b, 4);
}

// High word then low word, the 64-bit layout the reader expects.
void DataOutputStream::WriteU64(uint64_t v) {
  WriteU32(static_cast<uint32_t>(v >> 32));
  WriteU32(static_cast<uint32_t>(v));
}

bool DataOutputStream::PatchU32(size_t offset, uint32_t v) {
  // Checked as size_ - offset rather than offset + 4, so a huge offset cannot wrap; only bytes
  // already written can be patched.
  if (offset > size_ || size_ - offset < 4) return false;
  uint8_t* p = buffer_.data() + offset;
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return true;
}

bool DataInputStream::Take(size_t n, const uint8_t** at) {
  // Compares n with length_ - pos_, so an n near SIZE_MAX cannot overflow. Once failed_ is set,
  // every later read fails without moving pos_.
  if (failed_ || n > length_ - pos_) {
    failed_ = true;
    return false;
  }
  *at = data_ + pos_;
  pos_ += n;
  return true;
}

bool DataInputStream::ReadU8(uint8_t* v) {
  const uint8_t* p;
  if (!Take(1, &p)) return false;
  *v = p[0];
  return true;
}

bool DataInputStream::ReadU16(uint16_t* v) {
  const uint8_t* p;
  if (!Take(2, &p)) return false;
  *v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  return true;
}

bool DataInputStream::ReadU32(uint32_t* v) {
  const uint8_t* p;
  if (!Take(4, &p)) return false;
  *v = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
       (static_cast<uint32_t>(p[2]) << 8) | p[3];
  return true;
}

bool DataInputStream::ReadI32(int32_t* v) {
  uint32_t u;
  if (!ReadU32(&u)) return false;
  *v = static_cast<int32_t>(u);
  return true;
}

bool DataInputStream::ReadU64(uint64_t* v) {
  // All 8 bytes are checked up front, so a short datagram fails without consuming the high word.
  if (failed_ || length_ - pos_ < 8) {
    failed_ = true;
    return false;
  }
  uint32_t hi = 0, lo = 0;
  ReadU32(&hi);
  ReadU32(&lo);
  *v = (static_cast<uint64_t>(hi) << 32) | lo;
  return true;
}

bool DataInputStream::ReadBytes(void* out, size_t length) {
  const uint8_t* p;
  if (!Take(length, &p)) return false;
  // Skipped for length 0, so a null pointer is never handed to memcpy.
  if (length != 0) std::memcpy(out, p, length);
  return true;
}

bool DataInputStream::Skip(size_t length) {
  const uint8_t* p;
  return Take(length, &p);
}

}  // namespace zorvi::engine
