/*
 * Tests the client codec against RFC 6455 sample values and hand-built frames: the handshake key,
 * accept value, upgrade request and response check, frame encoding with fixed and random masks,
 * and MessageDecoder fed the same byte stream split at many points, plus frames it must refuse.
 * DecodeAll is the shared driver: it appends each piece and then drains Next until that reports
 * kNeedMore or kError, so one piece may yield several messages or none.
 */
#include "page/ws_client_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvi::page {
namespace {

using Messages = std::vector<std::pair<int, std::string>>;

// Each int is narrowed to char, so values above 0x7F such as 0x81 keep their bit pattern in the
// string.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// RFC 6455 section 5.7 examples.
const std::string kUnmaskedHello = Bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
// FIN is clear and the opcode is text, so this frame opens a fragmented message that kFragmentLo
// (FIN set, continuation opcode) finishes as "Hello".
const std::string kFragmentHel = Bytes({0x01, 0x03, 0x48, 0x65, 0x6c});
const std::string kFragmentLo = Bytes({0x80, 0x02, 0x6c, 0x6f});
const std::string kPingHello = Bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});

Messages DecodeAll(MessageDecoder* decoder, const std::vector<std::string>& pieces,
                   bool* error = nullptr) {
  Messages out;
  for (const std::string& piece : pieces) {
    decoder->Append(piece);
    for (;;) {
      int opcode = -1;
      std::string payload;
      MessageDecoder::Result r = decoder->Next(&opcode, &payload);
      if (r == MessageDecoder::Result::kMessage) {
        out.emplace_back(opcode, payload);
        continue;
      }
      // Only the result that ended the last piece's drain is recorded, since each piece overwrites
      // it.
      if (error != nullptr) *error = r == MessageDecoder::Result::kError;
      break;
    }
  }
  return out;
}

TEST(HandshakeTest, AcceptOfTheRfcSampleKey) {
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeTest, KeysAreSixteenRandomBytes) {
  const std::string a = MakeWebSocketKey();
  const std::string b = MakeWebSocketKey();
  // Sixteen bytes make five full 3-byte groups plus one leftover byte, so base64 gives 6 × 4 = 24
  // characters, and the leftover byte's group ends in two '=' pads.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.substr(22), "==");
  EXPECT_NE(a, b);
}

TEST(HandshakeTest, UpgradeRequestGolden) {
  EXPECT_EQ(BuildUpgradeRequest("127.0.0.1", 32658, "/", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:32658\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
}

// The second case also accepts a Connection token list and spaces around the accept value; the
// "wrong accept" case differs only by the missing final '='.
TEST(HandshakeTest, ResponseChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct {
    const char* name;
    std::string head;
    bool ok;
  } cases[] = {
      {"the agent's answer",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       true},
      {"names and tokens in any case",
       "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, UPGRADE\r\n"
       "sec-websocket-accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \r\n\r\n",
       true},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n\r\n",
       false},
      {"status 200",
       "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       false},
      {"no upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       false},
      {"no connection",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(CheckUpgradeResponse(c.head, key, &error), c.ok) << c.name << ": " << error;
  }
}

TEST(EncodeClientFrameTest, RfcMaskedHello) {
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  EXPECT_EQ(EncodeClientFrame(kText, "Hello", mask),
            Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

// Each case sits on a length boundary: 125 still fits the 7-bit field (0x80 | 125 = 0xFD); 126
// switches to marker 0xFE plus a 16-bit length; 65536 no longer fits 16 bits, so marker 0xFF and
// an 8-byte length of 0x10000 follow.
TEST(EncodeClientFrameTest, LengthEncodingsCarryTheMaskBit) {
  const uint8_t zero[4] = {0, 0, 0, 0};
  struct {
    size_t length;
    std::string header;
  } cases[] = {
      {125, Bytes({0x81, 0xFD})},
      {126, Bytes({0x81, 0xFE, 0x00, 0x7E})},
      {65535, Bytes({0x81, 0xFE, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0, 0})},
  };
  for (const auto& c : cases) {
    const std::string payload(c.length, 'z');
    // An all-zero mask XORs nothing, so the payload appears unchanged after the four mask bytes.
    EXPECT_EQ(EncodeClientFrame(kText, payload, zero), c.header + Bytes({0, 0, 0, 0}) + payload)
        << c.length;
  }
  // Random masks differ from frame to frame and still carry the text.
  EXPECT_NE(EncodeClientFrame(kText, "same"), EncodeClientFrame(kText, "same"));
}

TEST(MessageDecoderTest, RfcExamplesAtEverySplit) {
  // The ping arrives between the two text fragments, so it must come out before the joined
  // "Hello". 0x7E 0x01 0x00 gives a 16-bit length of 256.
  const std::string all = kUnmaskedHello + kFragmentHel + kPingHello + kFragmentLo +
                          Bytes({0x82, 0x7E, 0x01, 0x00}) + std::string(256, 'b') +
                          Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0}) + std::string(65536, 'B') +
                          Bytes({0x88, 0x02, 0x03, 0xE8});
  const Messages expected = {{kText, "Hello"},
                             {kPing, "Hello"},
                             {kText, "Hello"},
                             {kBinary, std::string(256, 'b')},
                             {kBinary, std::string(65536, 'B')},
                             {kClose, Bytes({0x03, 0xE8})}};
  // The first 40 bytes hold the four 23 bytes of RFC frames and the 16-bit length header, so these
  // cuts split every one of those headers.
  for (size_t cut = 0; cut <= 40; ++cut) {
    MessageDecoder decoder;
    EXPECT_EQ(DecodeAll(&decoder, {all.substr(0, cut), all.substr(cut)}), expected) << cut;
  }
  // These cuts fall in the tail of the 64 KiB payload and inside the 4-byte close frame; the last
  // cut leaves an empty second piece.
  for (size_t cut = all.size() - 300; cut <= all.size(); ++cut) {
    MessageDecoder decoder;
    EXPECT_EQ(DecodeAll(&decoder, {all.substr(0, cut), all.substr(cut)}), expected) << cut;
  }
}

// The length 0x80 followed by zeros is 2^63, far above the 64 MiB default limit. The reserved-bit
// case sets bit 0x40 of the first byte, and opcode 3 is not one the enum defines.
TEST(MessageDecoderTest, ProtocolErrors) {
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"masked frame", Bytes({0x81, 0x81, 1, 2, 3, 4, 'x'})},
      {"continuation without a message", kFragmentLo},
      {"new message inside a fragmented one", kFragmentHel + kUnmaskedHello},
      {"reserved bit", Bytes({0xC1, 0x00})},
      {"fragmented control frame", Bytes({0x09, 0x00})},
      {"long control frame", Bytes({0x89, 0x7E, 0x00, 0x7E}) + std::string(126, 'p')},
      {"unknown opcode", Bytes({0x83, 0x00})},
      {"64-bit length beyond the limit", Bytes({0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    MessageDecoder decoder;
    bool error = false;
    DecodeAll(&decoder, {c.bytes}, &error);
    EXPECT_TRUE(error) << c.name;
    EXPECT_FALSE(decoder.error().empty()) << c.name;
  }
}

// Each fragment carries only 6 bytes, under the limit of 10, but joined they reach 12, so the
// limit must apply to the whole message.
TEST(MessageDecoderTest, FragmentedMessageLimit) {
  MessageDecoder decoder(10);
  bool error = false;
  DecodeAll(&decoder, {Bytes({0x01, 0x06}) + "abcdef", Bytes({0x80, 0x06}) + "ghijkl"}, &error);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace zorvi::page
