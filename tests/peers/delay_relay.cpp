/*
 * Raises an IPv4 packet's TTL in place, patching the checksum from the old and new TTL words
 * alone, and holds packet copies in a FIFO that releases each one a fixed delay after its Push.
 * Buffers handed out by PopDue are kept for later pushes.
 */
#include "tests/peers/delay_relay.h"

#include <cstring>
#include <utility>

namespace zorvi::peers {
namespace {

constexpr size_t kTtlOffset = 8;
constexpr size_t kChecksumOffset = 10;

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// One's complement addition of 16-bit words, with the carry folded back in.
uint16_t Add(uint32_t a, uint32_t b) {
  uint32_t sum = a + b;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace

uint16_t Ipv4HeaderChecksum(const uint8_t* header, size_t header_length) {
  uint32_t sum = 0;
  // Words are read big-endian from even offsets. An odd trailing byte is left out, and the
  // checksum word at offset 10 is skipped, so the field's current contents never affect the
  // result.
  for (size_t i = 0; i + 1 < header_length; i += 2) {
    if (i == kChecksumOffset) continue;
    sum = Add(sum, Read16(header + i));
  }
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

bool AddOneToTtl(uint8_t* packet, size_t length) {
  if (length < 20 || (packet[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words, so 0x45 gives 20 bytes. Fewer than 5 words, or more than
  // the packet holds, leaves it untouched.
  const size_t header_length = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (header_length < 20 || header_length > length) return false;
  // A TTL of 255 would wrap to 0, so such a packet is refused as it stands.
  if (packet[kTtlOffset] == 255) return false;
  // The TTL is the high byte of the word (TTL, protocol): the word grows by 0x0100, and the
  // checksum HC' = ~(~HC + ~m + m') (RFC 1624, eqn. 3).
  const uint16_t old_word = Read16(packet + kTtlOffset);
  packet[kTtlOffset] = static_cast<uint8_t>(packet[kTtlOffset] + 1);
  const uint16_t new_word = Read16(packet + kTtlOffset);
  const uint16_t old_sum = Read16(packet + kChecksumOffset);
  const uint16_t sum =
      Add(Add(static_cast<uint16_t>(~old_sum), static_cast<uint16_t>(~old_word)), new_word);
  Write16(packet + kChecksumOffset, static_cast<uint16_t>(~sum));
  return true;
}

bool DelayQueue::Push(const uint8_t* packet, size_t length, int64_t now_ns) {
  // A packet that brings the total exactly to the limit is still taken; only going over drops it.
  if (bytes_ + length > limit_) {
    ++dropped_;
    return false;
  }
  std::vector<uint8_t> copy;
  if (!spare_.empty()) {
    copy = std::move(spare_.back());
    spare_.pop_back();
  }
  copy.assign(packet, packet + length);
  bytes_ += length;
  queue_.push_back({now_ns + delay_ns_, std::move(copy)});
  return true;
}

const std::vector<uint8_t>* DelayQueue::PopDue(int64_t now_ns) {
  if (queue_.empty() || queue_.front().due_ns > now_ns) return nullptr;
  // The buffer returned by the previous call moves to spare_ here, which is why that pointer dies
  // at the next call. At most 1024 buffers are kept.
  if (!popped_.empty() && spare_.size() < 1024) spare_.push_back(std::move(popped_));
  popped_ = std::move(queue_.front().bytes);
  queue_.pop_front();
  bytes_ -= popped_.size();
  return &popped_;
}

int64_t DelayQueue::NanosUntilDue(int64_t now_ns) const {
  if (queue_.empty()) return -1;
  const int64_t left = queue_.front().due_ns - now_ns;
  return left > 0 ? left : 0;
}

}  // namespace zorvi::peers
