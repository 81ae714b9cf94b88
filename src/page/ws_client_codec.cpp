/*
 * Provides the wire pieces of the WebSocket client: the random key and its expected accept value,
 * the upgrade request and the check of the server's reply, masked client frames, and an
 * incremental decoder for server frames. The decoder keeps received bytes in one buffer with a
 * consumed offset and returns one complete message, control frame or error per call. It
 * reassembles fragmented data messages across calls. Random bytes come from OpenSSL, with a seeded
 * engine as fallback.
 */
#include "page/ws_client_codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <random>
#include <vector>

namespace zorvi::page {
namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// EVP_EncodeBlock writes four characters for every three input bytes plus a terminating NUL, which
// resize then drops: 16 bytes give 24 characters, a 20-byte SHA-1 digest gives 28.
std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void RandomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The masks only need to be unpredictable to intermediaries; a seeded engine will do when the
  // system source fails.
  thread_local std::mt19937 engine{std::random_device{}()};
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(engine());
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs are trimmed, the whitespace allowed around HTTP header names and values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string MakeWebSocketKey() {
  unsigned char nonce[16];
  RandomBytes(nonce, sizeof(nonce));
  return Base64(nonce, sizeof(nonce));
}

// The expected accept value is the Base64 of SHA-1 over the key followed by the fixed handshake
// constant; it is empty if hashing fails.
std::string AcceptFor(std::string_view key) {
  std::string keyed(key);
  keyed += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(keyed.data(), keyed.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  return Base64(digest, length);
}

std::string BuildUpgradeRequest(std::string_view host, int port, std::string_view path,
                                std::string_view key) {
  std::string r = "GET ";
  r += path.empty() ? std::string_view("/") : path;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += ':';
  r += std::to_string(port);
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

bool CheckUpgradeResponse(std::string_view head, std::string_view key, std::string* error) {
  std::vector<std::string_view> lines;
  // Splits on CRLF; the empty lines at the end of head have no colon and are skipped below.
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    lines.push_back(head.substr(0, end));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  // The status line must begin with exactly HTTP/1.1 101 and a space.
  if (lines.empty() || lines[0].substr(0, 13) != "HTTP/1.1 101 ") {
    *error = "no 101 status: " + std::string(lines.empty() ? "" : lines[0]);
    return false;
  }
  bool upgrade = false;
  bool connection = false;
  std::string accept;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Header names match case-insensitively; a repeated Upgrade or accept header overrides an
    // earlier one, while any Connection header with an upgrade token sets its flag.
    const std::string name = Lower(Trim(lines[i].substr(0, colon)));
    const std::string_view value = Trim(lines[i].substr(colon + 1));
    if (name == "upgrade") {
      upgrade = Lower(value) == "websocket";
    } else if (name == "connection") {
      const std::string tokens = Lower(value);
      // Connection holds a comma list: keep-alive, Upgrade splits into keep-alive and upgrade, and
      // the second sets the flag.
      for (size_t pos = 0; pos <= tokens.size();) {
        size_t comma = tokens.find(',', pos);
        if (comma == std::string::npos) comma = tokens.size();
        if (Trim(std::string_view(tokens).substr(pos, comma - pos)) == "upgrade") connection = true;
        pos = comma + 1;
      }
    } else if (name == "sec-websocket-accept") {
      accept = std::string(value);
    }
  }
  if (!upgrade) {
    *error = "no Upgrade: websocket";
    return false;
  }
  if (!connection) {
    *error = "no Connection: Upgrade";
    return false;
  }
  if (accept != AcceptFor(key)) {
    *error = "wrong Sec-WebSocket-Accept: " + accept;
    return false;
  }
  return true;
}

std::string EncodeClientFrame(int opcode, std::string_view payload, const uint8_t mask[4]) {
  std::string f;
  f.reserve(payload.size() + 14);
  // Every frame has FIN set, so messages are never fragmented, and the second byte always carries
  // the mask bit.
  f += static_cast<char>(0x80 | (opcode & 0x0F));
  const uint64_t n = payload.size();
  // The length takes 7 bits below 126, else 126 plus 16 bits, else 127 plus 64 bits, big-endian;
  // 200 bytes give 0xFE, 0x00, 0xC8. The largest header, 2 + 8 + 4 bytes, is the 14 reserved
  // above.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(n >> shift);
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  const size_t start = f.size();
  f.append(payload);
  for (size_t i = 0; i < payload.size(); ++i)
    f[start + i] = static_cast<char>(f[start + i] ^ mask[i & 3]);
  return f;
}

std::string EncodeClientFrame(int opcode, std::string_view payload) {
  uint8_t mask[4];
  RandomBytes(mask, sizeof(mask));
  return EncodeClientFrame(opcode, payload, mask);
}

MessageDecoder::Result MessageDecoder::Fail(const char* reason) {
  error_ = reason;
  return Result::kError;
}

MessageDecoder::Result MessageDecoder::Next(int* opcode, std::string* payload) {
  // An error is sticky: once set, every later call returns kError.
  if (!error_.empty()) return Result::kError;
  for (;;) {
    const std::string_view data = std::string_view(buffer_).substr(consumed_);
    if (data.size() < 2) break;
    const auto b0 = static_cast<uint8_t>(data[0]);
    const auto b1 = static_cast<uint8_t>(data[1]);
    if ((b0 & 0x70) != 0) return Fail("reserved bits set");
    const bool fin = (b0 & 0x80) != 0;
    const int op = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    size_t header = 2;
    uint64_t length = b1 & 0x7F;
    if (length == 126) {
      if (data.size() < 4) break;
      header = 4;
      length = (static_cast<uint64_t>(static_cast<uint8_t>(data[2])) << 8) |
               static_cast<uint8_t>(data[3]);
    } else if (length == 127) {
      if (data.size() < 10) break;
      header = 10;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<uint8_t>(data[i]);
    }
    // A server never masks; a masked frame means the peer is not the server it claims to be.
    if (masked) return Fail("masked frame from the server");
    // The size limit is checked from the header alone, before the payload has arrived.
    if (length > max_message_) return Fail("frame too large");
    // An incomplete frame leaves consumed_ unchanged and waits for more bytes.
    if (data.size() < header || data.size() - header < length) break;

    // The body is copied out before compaction, because erasing from buffer_ would invalidate
    // data.
    std::string body(data.substr(header, static_cast<size_t>(length)));
    consumed_ += header + static_cast<size_t>(length);
    // Consumed bytes are dropped only past 64 KiB and more than half the buffer, which keeps
    // erasing rare.
    if (consumed_ > 65536 && consumed_ * 2 > buffer_.size()) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }

    // Control frames are returned at once, even between fragments of a data message, whose pending
    // state stays untouched.
    if (op >= 0x8) {
      if (!fin || length > 125) return Fail("bad control frame");
      if (op != kClose && op != kPing && op != kPong) return Fail("unknown control opcode");
      *opcode = op;
      *payload = std::move(body);
      return Result::kMessage;
    }
    if (op == kContinuation) {
      if (pending_opcode_ < 0) return Fail("continuation without a message");
      if (pending_.size() + body.size() > max_message_) return Fail("message too large");
      pending_ += body;
      // A non-final continuation keeps the loop going, so several fragments already buffered are
      // joined in one call.
      if (!fin) continue;
      *opcode = pending_opcode_;
      *payload = std::move(pending_);
      pending_.clear();
      pending_opcode_ = -1;
      return Result::kMessage;
    }
    if (op != kText && op != kBinary) return Fail("unknown data opcode");
    if (pending_opcode_ >= 0) return Fail("new message inside a fragmented one");
    if (fin) {
      *opcode = op;
      *payload = std::move(body);
      return Result::kMessage;
    }
    pending_opcode_ = op;
    pending_ = std::move(body);
  }
  return Result::kNeedMore;
}

}  // namespace zorvi::page
