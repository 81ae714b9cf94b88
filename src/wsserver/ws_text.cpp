/*
 * Implements base64, hexadecimal, SHA-1, splitting and lower-casing as free functions over string
 * views, with no state shared between calls. Base64 encoding and decoding share one alphabet, and
 * decoding reads through a reverse table built from it at compile time, so the two directions
 * cannot disagree on a character. Sha1Hex hashes with OpenSSL's SHA1 and renders the 20-byte
 * digest through HexEncode.
 */
#include "wsserver/ws_text.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

namespace zorvi::wsserver {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for a byte outside the alphabet.
constexpr std::array<int16_t, 256> MakeDecodeTable() {
  // Every slot starts at -1, so any byte the loop below does not fill, including '=' and
  // whitespace, ends Base64Decode.
  std::array<int16_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int16_t>(i);
  return table;
}
constexpr auto kDecode = MakeDecodeTable();

// Gives 0 rather than an error for a non-digit, which is how HexPairToByte reads "g1" as 1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each whole 3-byte group is packed high byte first into 24 bits and cut into four 6-bit
  // indices; for "foo", v is 0x666F6F, giving indices 25, 38, 61 and 47, that is "Zm9v".
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are zero-filled to 24 bits: one byte yields two characters and "=="
  // ("f" gives "Zg=="), two yield three characters and "=".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    int v = kDecode[static_cast<unsigned char>(c)];
    // A negative entry stops decoding, so padding needs no case of its own: for "Zg==", 'Z' and
    // 'g' hold 12 bits, one byte is emitted and the remaining 4 bits are dropped.
    if (v < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    // A byte is emitted as soon as 8 bits are held, taken from just above the bits left over; the
    // higher bits of bits are never read again.
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

unsigned char HexPairToByte(std::string_view text) {
  int high = text.size() > 0 ? HexDigit(text[0]) : 0;
  int low = text.size() > 1 ? HexDigit(text[1]) : 0;
  // For "7" only the high digit is present, so the result is 7 * 16 + 0 = 0x70.
  return static_cast<unsigned char>(high * 16 + low);
}

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    if (!text.empty()) pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  // The <= lets the last piece, running to the end of text, be taken; after a trailing separator
  // start passes the end and the loop stops, and zero-length pieces from doubled or edge
  // separators are skipped.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return pieces;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zorvi::wsserver
