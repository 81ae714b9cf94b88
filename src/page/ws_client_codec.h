// The client half of RFC 6455 for the page: the opening handshake and frames.
//
// Clients mask every frame they send (a fresh random key per frame) and receive unmasked ones.
// MessageDecoder takes the bytes the server sends in any split and gives back whole messages
// (fragments joined) and control frames, refusing anything that breaks the protocol or its
// size limit. Written apart from the agent's server code, so that the two check each other.
//
// Thread safety: the free functions may be called from any thread; a MessageDecoder belongs to
// one receiving thread. Failures: false / kError with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::page {

enum Opcode : int {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string MakeWebSocketKey();
// The Sec-WebSocket-Accept a server must answer for key.
std::string AcceptFor(std::string_view key);

// The GET that asks for the upgrade.
std::string BuildUpgradeRequest(std::string_view host, int port, std::string_view path,
                                std::string_view key);

// Checks the response head (up to and including the blank line): status 101, "Upgrade:
// websocket", a Connection header with the "upgrade" token and the right accept value. Header
// names and the two token values are compared without regard to case.
bool CheckUpgradeResponse(std::string_view head, std::string_view key, std::string* error);

// One frame with FIN set, masked with mask.
std::string EncodeClientFrame(int opcode, std::string_view payload, const uint8_t mask[4]);
// The same with a random mask.
std::string EncodeClientFrame(int opcode, std::string_view payload);

class MessageDecoder {
 public:
  static constexpr size_t kDefaultMaxMessage = size_t{64} << 20;

  explicit MessageDecoder(size_t max_message = kDefaultMaxMessage) : max_message_(max_message) {}

  enum class Result { kNeedMore, kMessage, kError };

  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole message (opcode kText/kBinary, fragments joined) or control frame (kClose,
  // kPing, kPong with their payload). kError is final; error() says why.
  Result Next(int* opcode, std::string* payload);
  const std::string& error() const { return error_; }
  size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  Result Fail(const char* reason);

  const size_t max_message_;
  std::string buffer_;
  size_t consumed_ = 0;
  std::string pending_;
  int pending_opcode_ = -1;  // -1: no fragmented message under way
  std::string error_;
};

}  // namespace zorvi::page
