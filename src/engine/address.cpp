/*
 * Parses classic dotted IPv4 text and formats host-order addresses as dotted quads. ReadPart reads
 * one part in the base its prefix selects. ParseDottedAddress collects up to four parts, checks
 * each range, assembles a host-order value and converts it to network order. CheckAddress refuses
 * address 0 after logging it.
 */
#include "engine/address.h"

#include <cstdio>

#include "engine/engine_log.h"
#include "platform/byte_order.h"

namespace zorvi::engine {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is at least every base, so ReadPart's base check refuses any character that is not a digit.
  return 99;
}

// Reads one part at text[*pos]; stops at '.', white space or the end. Values are capped so
// that they cannot overflow; anything above 0xFFFFFFFF fails.
bool ReadPart(std::string_view text, size_t* pos, uint64_t* value) {
  size_t i = *pos;
  unsigned base = 10;
  // A leading 0 selects octal, so "0" alone reads as 0 and "08" fails. "0x" with no digits after
  // it reads as 0.
  if (i < text.size() && text[i] == '0') {
    base = 8;
    ++i;
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
      base = 16;
      ++i;
    }
  }
  uint64_t v = 0;
  for (; i < text.size() && text[i] != '.' && !IsSpace(text[i]); ++i) {
    int d = DigitValue(text[i]);
    if (d >= static_cast<int>(base)) return false;
    v = v * base + static_cast<unsigned>(d);
    // Checked after each digit, so v never exceeds 0xFFFFFFFF before the next multiplication. 16
    // times that plus 15 fits easily in 64 bits.
    if (v > 0xFFFFFFFFull) return false;
  }
  *pos = i;
  *value = v;
  return true;
}

}  // namespace

std::string IpToText(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF,
                (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

bool ParseDottedAddress(std::string_view text, uint32_t* network_order) {
  uint64_t parts[4] = {};
  int count = 0;
  size_t pos = 0;
  for (;;) {
    // A fifth part fails.
    if (count == 4) return false;
    if (!ReadPart(text, &pos, &parts[count])) return false;
    ++count;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    break;
  }
  // Only white space may follow the last part.
  for (; pos < text.size(); ++pos) {
    if (!IsSpace(text[pos])) return false;
  }
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 255) return false;
  }
  // The last part fills the bytes the earlier parts leave. For "1.16777215" the parts are 1 and
  // 0xFFFFFF, and host = 1 << 24 | 0xFFFFFF, which is 1.255.255.255.
  static constexpr uint64_t kLastMax[4] = {0xFFFFFFFFull, 0xFFFFFFull, 0xFFFFull, 0xFFull};
  if (parts[count - 1] > kLastMax[count - 1]) return false;
  uint32_t host = 0;
  for (int i = 0; i < count - 1; ++i) host |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  host |= static_cast<uint32_t>(parts[count - 1]);
  // Written only after every check has passed, so a failure leaves the output as it was.
  if (network_order != nullptr) *network_order = platform::HostToNetwork32(host);
  return true;
}

bool CheckAddress(uint32_t address) {
  if (address != 0) return true;
  LogPrintf("Invalid IP address %s\n", IpToText(address).c_str());
  return false;
}

}  // namespace zorvi::engine
