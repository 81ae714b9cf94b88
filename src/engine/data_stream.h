// Writer and reader of the fixed-layout datagrams of the UDP test protocols.
//
// Fields follow each other without padding; integers are big-endian; a 64-bit field is its
// high 32-bit word followed by its low 32-bit word.
//
// DataOutputStream has a fixed capacity (1024 bytes when created with 0); bytes written beyond
// it are dropped silently, so a too-small stream yields a short datagram, never an overrun.
// DataInputStream reads a received datagram without copying it; a read that would run past
// its end fails, leaves the output untouched and marks the stream failed for good.
//
// Ownership: DataOutputStream owns its buffer; DataInputStream borrows the bytes it reads,
// which must outlive it. Thread safety: one thread per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorvi::engine {

class DataOutputStream {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  // Capacity 0 means kDefaultCapacity. When the buffer cannot be allocated, logs
  // "Error creating DataOutputStream\n" and the stream is unusable (ok() is false).
  explicit DataOutputStream(size_t capacity = 0);

  bool ok() const { return ok_; }
  size_t capacity() const { return buffer_.size(); }
  size_t size() const { return size_; }
  const uint8_t* data() const { return buffer_.data(); }

  void WriteU8(uint8_t v);
  void WriteU16(uint16_t v);
  void WriteU32(uint32_t v);
  void WriteI32(int32_t v) { WriteU32(static_cast<uint32_t>(v)); }
  void WriteU64(uint64_t v);
  void WriteBytes(const void* data, size_t length);
  // Pads with n zero bytes.
  void WriteZeros(size_t n);

  // Overwrites 4 bytes at offset with v (big-endian); false when they lie beyond what was
  // written. Lets a sender reuse one datagram and change only a sequence number.
  bool PatchU32(size_t offset, uint32_t v);
  // Forgets what was written; the capacity stays.
  void Clear() { size_ = 0; }

 private:
  std::vector<uint8_t> buffer_;
  size_t size_ = 0;
  bool ok_ = true;
};

class DataInputStream {
 public:
  DataInputStream(const void* data, size_t length)
      : data_(static_cast<const uint8_t*>(data)), length_(length) {}

  bool ReadU8(uint8_t* v);
  bool ReadU16(uint16_t* v);
  bool ReadU32(uint32_t* v);
  bool ReadI32(int32_t* v);
  bool ReadU64(uint64_t* v);
  bool ReadBytes(void* out, size_t length);
  bool Skip(size_t length);

  size_t position() const { return pos_; }
  size_t remaining() const { return failed_ ? 0 : length_ - pos_; }
  bool failed() const { return failed_; }

 private:
  bool Take(size_t n, const uint8_t** at);

  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace zorvi::engine
