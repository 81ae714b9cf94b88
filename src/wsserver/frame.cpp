/*
 * Encodes the server's single-frame messages and parses client frames in place. Parse walks the
 * whole frames at the front of the buffer. For each one it settles the length, checks it against
 * capacity, unmasks the payload and either hands it to the handler or adds it to pending_. Because
 * pending_ lives in the reader, a fragmented message may span several Parse calls.
 */
#include "wsserver/frame.h"

namespace zorvi::wsserver {
namespace {

constexpr size_t kMinFrame = 6;  // two header bytes and the masking key

uint64_t BigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  // For example, the bytes 0x01 0x00 give 256.
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string EncodeFrame(int opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame += static_cast<char>(0x80 | (opcode & 0x0F));
  const uint64_t n = payload.size();
  // For example, a 200-byte payload gets 126, then 0x00 and 0xC8.
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  frame.append(payload);
  return frame;
}

void Unmask(char* data, size_t length, const unsigned char key[4]) {
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

FrameReader::Result FrameReader::Parse(char* data, size_t size, const Handler& handle) {
  Result result;
  // When fewer than 6 bytes remain, they are left for the caller, who drops only result.consumed
  // bytes.
  while (size - result.consumed >= kMinFrame) {
    auto* frame = reinterpret_cast<unsigned char*>(data + result.consumed);
    const size_t available = size - result.consumed;
    const bool fin = (frame[0] & 0x80) != 0;
    const int opcode = frame[0] & 0x0F;
    const bool masked = (frame[1] & 0x80) != 0;
    const int short_length = frame[1] & 0x7F;

    // An extended length is read only once all of it (and the key) can be present; until
    // then the 7-bit value stands, which is large enough to make the frame wait.
    size_t header = 2;
    uint64_t length = static_cast<uint64_t>(short_length);
    // 8 bytes cover the two header bytes, the 16-bit length and the key.
    if (short_length == 126 && available >= 8) {
      header = 4;
      length = BigEndian(frame + 2, 2);
    } else if (short_length == 127 && available >= 15) {
      header = 10;
      // All 64 bits count: a length beyond 32 bits is too large, not a small one in disguise.
      length = BigEndian(frame + 2, 8);
    }
    // length is tested alone first, so that header + 4 + length cannot wrap around for a 64-bit
    // length.
    if (length > capacity_ || header + 4 + length > capacity_) {
      result.failed = true;
      return result;
    }
    const size_t total = header + 4 + static_cast<size_t>(length);
    // An incomplete frame stays unconsumed, to be parsed again once more bytes arrive.
    if (total > available) break;

    char* payload = data + result.consumed + header + 4;
    const auto len = static_cast<size_t>(length);
    if (masked) Unmask(payload, len, frame + header);

    bool go_on = true;
    // An unfinished text or binary frame starts a new message and discards any earlier unfinished
    // one.
    if (!fin && (opcode == kOpText || opcode == kOpBinary)) {
      pending_.assign(payload, len);
      pending_opcode_ = opcode;
      has_pending_ = true;
    } else if (opcode == kOpContinuation && has_pending_) {
      if (pending_.size() + len > kMaxMessage) {
        result.failed = true;
        return result;
      }
      pending_.append(payload, len);
    }
    if (fin) {
      // Control frames and unfragmented messages go straight to the handler as views into the
      // buffer. A ping between fragments leaves pending_ untouched.
      if (opcode != kOpContinuation) {
        go_on = handle(opcode, std::string_view(payload, len));
      } else if (has_pending_) {
        std::string message = std::move(pending_);
        const int message_opcode = pending_opcode_;
        // A moved-from string has an unspecified state, so clearing it makes pending_ empty for
        // certain.
        pending_.clear();
        has_pending_ = false;
        go_on = handle(message_opcode, message);
      }
    }
    // The frame counts as consumed even when the handler stops, so it is never handled twice.
    result.consumed += total;
    if (!go_on) break;
  }
  return result;
}

}  // namespace zorvi::wsserver
