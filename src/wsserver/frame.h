// WebSocket frames as the local server reads and writes them (RFC 6455 layout).
//
// FrameReader parses the frames at the front of the session's receive buffer in place: it
// unmasks payloads where they lie, reassembles fragmented messages and hands every complete
// message or control frame to a handler. It never reads or writes outside [data, data + size):
// every length is checked against the bytes present and against the buffer's capacity before
// it is used. EncodeFrame builds the single unmasked frame the server sends per message.
//
// Thread safety: a FrameReader belongs to one session thread. EncodeFrame: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zorvi::wsserver {

inline constexpr int kOpContinuation = 0;
inline constexpr int kOpText = 1;
inline constexpr int kOpBinary = 2;
inline constexpr int kOpClose = 8;
inline constexpr int kOpPing = 9;
inline constexpr int kOpPong = 10;

// One frame with FIN set and no mask: 0x80 | opcode, then the length in one byte (below 126),
// as 126 + 16 bits (up to 65535) or as 127 + 64 bits, big-endian; then the payload.
std::string EncodeFrame(int opcode, std::string_view payload);

// XORs each byte with key[i mod 4].
void Unmask(char* data, size_t length, const unsigned char key[4]);

class FrameReader {
 public:
  // A fragmented message may grow to this many bytes; a longer one ends the session rather
  // than the process's memory.
  static constexpr size_t kMaxMessage = size_t{1} << 20;

  // capacity: the most bytes the caller's buffer can ever hold; a frame that needs more can
  // never be completed and fails at once.
  explicit FrameReader(size_t capacity) : capacity_(capacity) {}

  // Receives each complete message (text, binary, or a stray opcode) and each control frame, in
  // order; the payload view is valid only during the call. Returns false to stop parsing (the
  // session is closing).
  using Handler = std::function<bool(int opcode, std::string_view payload)>;

  struct Result {
    size_t consumed = 0;  // bytes of whole frames taken from the front of the data
    bool failed = false;  // a frame or message too large for its limit
  };

  // Parses the whole frames at the front of data (at least 6 bytes each: the 4-byte masking key
  // is always taken, as every page frame carries one), unmasking payloads in place.
  Result Parse(char* data, size_t size, const Handler& handle);

  bool has_pending() const { return has_pending_; }

 private:
  const size_t capacity_;
  std::string pending_;
  int pending_opcode_ = 0;
  bool has_pending_ = false;
};

}  // namespace zorvi::wsserver
