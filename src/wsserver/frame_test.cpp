/*
 * Checks EncodeFrame's header layout and FrameReader's parsing of client frames. ParseAll feeds
 * one byte string to a reader and records each (opcode, payload) its handler receives, with the
 * bytes the reader took and whether it failed. Tests that split input send the untaken tail again,
 * as a caller keeps unconsumed bytes. The cases cover each length encoding, unmasking, fragments
 * with control frames between them, input cut at every position, the frame and message size
 * limits, stray frames and a handler that asks to stop.
 */
#include "wsserver/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvi::wsserver {
namespace {

using Messages = std::vector<std::pair<int, std::string>>;

// Each int is cast to one char, so zero bytes and values above 0x7F land in the string unchanged.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Frames the page would send, written byte by byte from RFC 6455.
// Section 5.7: a single-frame masked text message containing "Hello".
const std::string kMaskedHello =
    Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
// "Hel" (FIN clear, text), "lo" (FIN clear, continuation), "" (FIN, continuation); all masked
// with the key 00 00 00 00 so that the payload reads as it is.
const std::string kFragmentHel = Bytes({0x01, 0x83, 0, 0, 0, 0, 'H', 'e', 'l'});
const std::string kFragmentLo = Bytes({0x00, 0x82, 0, 0, 0, 0, 'l', 'o'});
const std::string kFragmentEnd = Bytes({0x80, 0x80, 0, 0, 0, 0});
const std::string kMaskedPing = Bytes({0x89, 0x80, 1, 2, 3, 4});

struct Parsed {
  Messages messages;
  size_t consumed = 0;
  bool failed = false;
};

// The handler returns !stop_after_first: when it is true, the reader learns after the first
// message that it should stop.
Parsed ParseAll(FrameReader* reader, std::string bytes, bool stop_after_first = false) {
  Parsed p;
  auto r = reader->Parse(bytes.data(), bytes.size(), [&](int op, std::string_view payload) {
    p.messages.emplace_back(op, std::string(payload));
    return !stop_after_first;
  });
  p.consumed = r.consumed;
  p.failed = r.failed;
  return p;
}

// Each length sits on one side of an encoding boundary: 125 still fits the second header byte, 126
// and 65535 take a two-byte extension, and 65536 is the first to need the eight-byte one.
TEST(EncodeFrameTest, LengthEncodingsAtEveryBoundary) {
  struct {
    size_t length;
    std::string header;
  } cases[] = {
      {0, Bytes({0x81, 0x00})},
      {125, Bytes({0x81, 0x7D})},
      {126, Bytes({0x81, 0x7E, 0x00, 0x7E})},
      {65535, Bytes({0x81, 0x7E, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    const std::string payload(c.length, 'x');
    const std::string frame = EncodeFrame(kOpText, payload);
    // ASSERT leaves the whole test, not only this case, so the substr checks never run on a frame
    // of the wrong size.
    ASSERT_EQ(frame.size(), c.header.size() + c.length) << c.length;
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.length;
    EXPECT_EQ(frame.substr(c.header.size()), payload) << c.length;
  }
}

TEST(EncodeFrameTest, CloseAndOpcodeBits) {
  EXPECT_EQ(EncodeFrame(kOpClose, ""), Bytes({0x88, 0x00}));
  // 0x1A comes out as 0x8A: only the opcode's low four bits are kept, under a set FIN bit.
  EXPECT_EQ(EncodeFrame(0x1A, "a"), Bytes({0x8A, 0x01, 'a'}));
}

TEST(FrameReaderTest, UnmasksTheRfcSample) {
  FrameReader reader(9999);
  Parsed p = ParseAll(&reader, kMaskedHello);
  EXPECT_EQ(p.messages, (Messages{{kOpText, "Hello"}}));
  EXPECT_EQ(p.consumed, kMaskedHello.size());
  EXPECT_FALSE(p.failed);
}

// The ping and the complete Hello frame arrive while "Hel" and "lo" are pending: both are
// delivered at once, in order, and the reassembled message comes last, when the empty FIN
// continuation ends it.
TEST(FrameReaderTest, ReassemblesFragmentsAndPassesControlFramesAtOnce) {
  FrameReader reader(9999);
  Parsed p =
      ParseAll(&reader, kFragmentHel + kMaskedPing + kFragmentLo + kMaskedHello + kFragmentEnd);
  EXPECT_EQ(p.messages, (Messages{{kOpPing, ""}, {kOpText, "Hello"}, {kOpText, "Hello"}}));
  EXPECT_FALSE(reader.has_pending());
}

TEST(FrameReaderTest, PartialFramesWaitAndKeepTheirBytes) {
  const std::string all = kFragmentHel + kFragmentLo + kFragmentEnd + kMaskedHello;
  // The second call gets everything from a.consumed on. For example, cut 10 ends one byte into
  // kFragmentLo, so the first call takes only the 9 bytes of kFragmentHel and the second call
  // starts at kFragmentLo. The sum check shows that no byte is taken twice or lost.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    FrameReader reader(9999);
    std::string first = all.substr(0, cut);
    Parsed a = ParseAll(&reader, first);
    EXPECT_FALSE(a.failed);
    std::string rest = all.substr(a.consumed);
    Parsed b = ParseAll(&reader, rest);
    Messages got = a.messages;
    got.insert(got.end(), b.messages.begin(), b.messages.end());
    EXPECT_EQ(got, (Messages{{kOpText, "Hello"}, {kOpText, "Hello"}})) << "cut " << cut;
    EXPECT_EQ(a.consumed + b.consumed, all.size()) << "cut " << cut;
  }
}

// The same 300-byte payload gives the same message under a 16-bit and under a 64-bit length field.
TEST(FrameReaderTest, ExtendedLengths) {
  FrameReader reader(9999);
  const std::string payload(300, 'p');
  std::string f16 = Bytes({0x81, 0xFE, 0x01, 0x2C, 0, 0, 0, 0}) + payload;
  std::string f64 = Bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0, 0, 0, 0}) + payload;
  Parsed p = ParseAll(&reader, f16 + f64);
  EXPECT_EQ(p.messages, (Messages{{kOpText, payload}, {kOpText, payload}}));
}

TEST(FrameReaderTest, SizeLimits) {
  struct {
    const char* name;
    std::string bytes;
    bool failed;
  } cases[] = {
      // 4 + 4 + 9991 = 9999 bytes: fits exactly.
      {"largest frame", Bytes({0x81, 0xFE, 0x27, 0x07, 0, 0, 0, 0}) + std::string(9991, 'a'),
       false},
      // One byte more can never fit, so it fails as soon as its header is known.
      {"one byte too many", Bytes({0x81, 0xFE, 0x27, 0x08, 0, 0, 0, 0}), true},
      {"64-bit length of 4 GiB + 5",
       Bytes({0x81, 0xFF, 0, 0, 0, 0x01, 0, 0, 0, 0x05, 0, 0, 0, 0, 'a'}), true},
      {"64-bit length of 2^64 - 1",
       Bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}), true},
  };
  for (const auto& c : cases) {
    FrameReader reader(9999);
    Parsed p = ParseAll(&reader, c.bytes);
    EXPECT_EQ(p.failed, c.failed) << c.name;
    EXPECT_EQ(p.messages.size(), c.failed ? 0u : 1u) << c.name;
  }
}

TEST(FrameReaderTest, ExtendedLengthWaitsUntilItsBytesArrive) {
  FrameReader reader(9999);
  // Only 6 of the 8 bytes of a 16-bit-length header: nothing is taken yet.
  Parsed p = ParseAll(&reader, Bytes({0x81, 0xFE, 0x00, 0x01, 0, 0}));
  // Nothing consumed tells the caller to keep all six bytes and offer them again when more arrive.
  EXPECT_EQ(p.consumed, 0u);
  EXPECT_FALSE(p.failed);
}

TEST(FrameReaderTest, FragmentedMessageHasACeiling) {
  FrameReader reader(9999);
  // Each chunk is a non-final continuation of 8 header bytes and 9984 payload bytes, so every
  // frame stays under the 9999-byte frame limit and only the growing message can fail.
  std::string chunk = Bytes({0x00, 0xFE, 0x27, 0x00, 0, 0, 0, 0}) + std::string(9984, 'c');
  Parsed start = ParseAll(&reader, Bytes({0x01, 0x80, 0, 0, 0, 0}));
  ASSERT_TRUE(reader.has_pending());
  bool failed = false;
  size_t appended = 0;
  // The two bounds after the loop pin the failure to the first chunk that would take the message
  // past kMaxMessage.
  for (int i = 0; i < 200 && !failed; ++i) {
    Parsed p = ParseAll(&reader, chunk);
    failed = p.failed;
    if (!failed) appended += 9984;
  }
  EXPECT_TRUE(failed);
  EXPECT_LE(appended, FrameReader::kMaxMessage);
  EXPECT_GT(appended + 9984, FrameReader::kMaxMessage);
}

TEST(FrameReaderTest, StrayAndOddFrames) {
  FrameReader reader(9999);
  Parsed p = ParseAll(&reader,
                      // A continuation with nothing pending is dropped, FIN or not.
                      Bytes({0x80, 0x81, 0, 0, 0, 0, 'x'}) + Bytes({0x00, 0x81, 0, 0, 0, 0, 'y'}) +
                          // An unmasked frame is read as it is (its key bytes still skipped).
                          Bytes({0x81, 0x01, 9, 9, 9, 9, 'z'}) +
                          // Binary and reserved opcodes reach the handler.
                          Bytes({0x82, 0x80, 0, 0, 0, 0}) + Bytes({0x83, 0x80, 0, 0, 0, 0}));
  // Both stray continuations are gone, "z" arrives unchanged and opcode 3 reaches the handler as a
  // bare number.
  EXPECT_EQ(p.messages, (Messages{{kOpText, "z"}, {kOpBinary, ""}, {3, ""}}));
}

TEST(FrameReaderTest, StopsWhenTheHandlerSaysSo) {
  FrameReader reader(9999);
  Parsed p = ParseAll(&reader, kMaskedHello + kMaskedHello, /*stop_after_first=*/true);
  EXPECT_EQ(p.messages.size(), 1u);
  // Only the first 11-byte frame is taken; the second stays for the caller.
  EXPECT_EQ(p.consumed, kMaskedHello.size());
}

}  // namespace
}  // namespace zorvi::wsserver
