/*
 * Parses and formats the impairment rules and turns a rule into a plan for each packet.
 * ParseLinkRule splits the text on commas and hands each key=value item to ParseKey.
 * FormatLinkRule writes back, in a fixed order, only the fields that differ from their defaults.
 * On the relay side, ReadPacketHeaders reads direction, protocol, ports and transport payload from
 * a raw IPv4 packet, and RuleMatches checks them against a rule's conditions. PlanPacket then
 * decides loss, delay and swap from the rule and the packet number alone, using hashed draws, so
 * the same number always gets the same plan.
 */
#include "tests/peers/link_rules.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace zorvi::peers {
namespace {

// Upper bound, 60 s, for every time value in µs that ParseKey accepts: delay, jitter, late extra
// and gap.
constexpr int64_t kMaxTimeUs = 60LL * 1000 * 1000;
// Salts keep the draws for loss and jitter apart: a packet's loss says nothing of its delay.
constexpr uint64_t kLossSalt = 0x6C6F7373;
constexpr uint64_t kJitterSalt = 0x6A697474;
// Normal jitter needs a second draw for the Box-Muller angle, so that draw gets its own salt.
constexpr uint64_t kAngleSalt = 0x616E676C;

// SplitMix64: a well-mixed 64-bit value for every input.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A draw in [0, 1) that depends on the seed, the purpose and the packet number only.
double Draw(uint64_t seed, uint64_t salt, uint64_t number) {
  // The top 53 bits of the hash are scaled by 2^-53, so the result is a multiple of 2^-53 that
  // never reaches 1. Seed and salt are mixed first, the number is added, and the sum is mixed
  // again.
  return static_cast<double>(Mix(Mix(seed ^ salt) + number) >> 11) * 0x1.0p-53;
}

// A linear search; an empty list matches no number.
bool Listed(const std::vector<uint64_t>& list, uint64_t number) {
  return std::find(list.begin(), list.end(), number) != list.end();
}

bool ParseInteger(const std::string& text, int64_t lowest, int64_t highest, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lowest || v > highest) return false;
  *out = v;
  return true;
}

// Splits on '+' and requires every piece to be a non-negative integer. An empty text fails because
// nothing is pushed, and "3++5" fails because ParseInteger rejects the empty piece. Duplicates are
// kept.
bool ParseList(const std::string& text, std::vector<uint64_t>* out) {
  out->clear();
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, '+')) {
    int64_t v = 0;
    if (!ParseInteger(item, 0, INT64_MAX, &v)) return false;
    out->push_back(static_cast<uint64_t>(v));
  }
  return !out->empty();
}

// Inverse of ParseList: {3, 5} gives "3+5".
std::string List(const std::vector<uint64_t>& list) {
  std::string text;
  for (uint64_t v : list) text += (text.empty() ? "" : "+") + std::to_string(v);
  return text;
}

// Two hex digits per byte, and strtol must consume both characters of each pair, so an odd length
// or a non-hex character fails. For example, "0a1f" gives {0x0a, 0x1f}.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Lower-case output that ParseHex reads back to the same bytes.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// Reads a big-endian 16-bit field as IP and transport headers store it: {0x12, 0x34} gives 0x1234.
uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Fills the fields of r that one key controls, and answers false for an unknown key or a bad
// value. The keys lose, late and swap replace their whole list, because ParseList clears it first.
// Examples: payload=4:0102 matches bytes 01 02 at offset 4 of the transport payload, and
// late=3+7:2000 adds 2000 µs to packets 3 and 7.
bool ParseKey(const std::string& key, const std::string& value, LinkRule* r) {
  int64_t n = 0;
  if (key == "toward") {
    if (value != "client" && value != "server") return false;
    r->toward = value == "client" ? Toward::kClient : Toward::kServer;
  } else if (key == "proto") {
    if (value == "udp") {
      r->protocol = LinkProtocol::kUdp;
    } else if (value == "tcp") {
      r->protocol = LinkProtocol::kTcp;
    } else if (value == "icmp") {
      r->protocol = LinkProtocol::kIcmp;
    } else {
      return false;
    }
  } else if (key == "port") {
    if (!ParseInteger(value, 1, 65535, &n)) return false;
    r->port = static_cast<uint16_t>(n);
  } else if (key == "payload") {
    const size_t colon = value.find(':');
    if (colon == std::string::npos || !ParseInteger(value.substr(0, colon), 0, 65535, &n) ||
        !ParseHex(value.substr(colon + 1), &r->payload)) {
      return false;
    }
    r->payload_offset = static_cast<size_t>(n);
  } else if (key == "from") {
    if (!ParseInteger(value, 0, INT64_MAX, &n)) return false;
    r->from = static_cast<uint64_t>(n);
  } else if (key == "loss") {
    char* end = nullptr;
    r->loss = std::strtod(value.c_str(), &end);
    // Written as a negated range test so that a NaN from strtod is rejected as well as values
    // outside [0, 1].
    if (value.empty() || *end != '\0' || !(r->loss >= 0 && r->loss <= 1)) return false;
  } else if (key == "seed") {
    if (!ParseInteger(value, 0, INT64_MAX, &n)) return false;
    r->seed = static_cast<uint64_t>(n);
  } else if (key == "lose") {
    return ParseList(value, &r->lose);
  } else if (key == "delay") {
    return ParseInteger(value, 0, kMaxTimeUs, &r->delay_us);
  } else if (key == "jitter") {
    const size_t colon = value.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = value.substr(0, colon);
    if (kind != "uniform" && kind != "normal") return false;
    r->jitter = kind == "uniform" ? LinkJitter::kUniform : LinkJitter::kNormal;
    return ParseInteger(value.substr(colon + 1), 0, kMaxTimeUs, &r->jitter_us);
  } else if (key == "late") {
    const size_t colon = value.find(':');
    return colon != std::string::npos && ParseList(value.substr(0, colon), &r->late) &&
           ParseInteger(value.substr(colon + 1), 0, kMaxTimeUs, &r->late_extra_us);
  } else if (key == "swap") {
    // Any later swap item resets swap_all, so "swap=all,swap=3" leaves only packet 3 swapped.
    r->swap_all = value == "all";
    return r->swap_all || ParseList(value, &r->swap);
  } else if (key == "gap") {
    return ParseInteger(value, 0, kMaxTimeUs, &r->gap_us);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Every field at its default is omitted, so a default rule formats as "". seed is written only
// alongside a nonzero loss. Precision 17 lets loss come back from strtod as the same double.
std::string FormatLinkRule(const LinkRule& r) {
  std::vector<std::string> parts;
  if (r.toward) parts.push_back(*r.toward == Toward::kClient ? "toward=client" : "toward=server");
  if (r.protocol != LinkProtocol::kAny) {
    parts.push_back(std::string("proto=") + (r.protocol == LinkProtocol::kUdp   ? "udp"
                                             : r.protocol == LinkProtocol::kTcp ? "tcp"
                                                                                : "icmp"));
  }
  if (r.port != 0) parts.push_back("port=" + std::to_string(r.port));
  if (!r.payload.empty()) {
    parts.push_back("payload=" + std::to_string(r.payload_offset) + ":" + Hex(r.payload));
  }
  if (r.from != 0) parts.push_back("from=" + std::to_string(r.from));
  if (r.loss > 0) {
    std::ostringstream share;
    share.precision(17);
    share << r.loss;
    parts.push_back("loss=" + share.str());
    parts.push_back("seed=" + std::to_string(r.seed));
  }
  if (!r.lose.empty()) parts.push_back("lose=" + List(r.lose));
  if (r.delay_us != 0) parts.push_back("delay=" + std::to_string(r.delay_us));
  if (r.jitter != LinkJitter::kNone) {
    parts.push_back(std::string("jitter=") +
                    (r.jitter == LinkJitter::kUniform ? "uniform:" : "normal:") +
                    std::to_string(r.jitter_us));
  }
  if (!r.late.empty())
    parts.push_back("late=" + List(r.late) + ":" + std::to_string(r.late_extra_us));
  if (r.swap_all) {
    parts.push_back("swap=all");
  } else if (!r.swap.empty()) {
    parts.push_back("swap=" + List(r.swap));
  }
  if (r.gap_us != 0) parts.push_back("gap=" + std::to_string(r.gap_us));
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ",") + p;
  return text;
}

// Builds into a local rule, so *rule stays untouched on failure, and the error quotes the first
// bad item. An empty text gives the default rule, which matches every packet and plans no loss,
// delay or swap. An empty item, as in "a=1,,b", fails for lack of '='.
bool ParseLinkRule(const std::string& text, LinkRule* rule, std::string* error) {
  LinkRule r;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos || !ParseKey(item.substr(0, eq), item.substr(eq + 1), &r)) {
      *error = "bad rule item \"" + item + "\"";
      return false;
    }
  }
  *rule = r;
  return true;
}

// A number below from gets the default plan. Loss is checked first, and a lost packet gets no
// delay or swap. Example: delay=1000, jitter=uniform:200 and a draw of 0.75 give 1000 + (1.5 −
// 1)·200 = 1100 µs, so delay_ns is 1100000.
PacketPlan PlanPacket(const LinkRule& r, uint64_t number) {
  PacketPlan plan;
  if (number < r.from) return plan;
  plan.lost = Listed(r.lose, number) || (r.loss > 0 && Draw(r.seed, kLossSalt, number) < r.loss);
  if (plan.lost) return plan;
  double delay_us = static_cast<double>(r.delay_us);
  const double j = static_cast<double>(r.jitter_us);
  if (r.jitter == LinkJitter::kUniform) {
    delay_us += (2 * Draw(r.seed, kJitterSalt, number) - 1) * j;
  } else if (r.jitter == LinkJitter::kNormal) {
    // Box-Muller, with the first draw kept away from 0.
    const double u1 = 1.0 - Draw(r.seed, kJitterSalt, number);
    const double u2 = Draw(r.seed, kAngleSalt, number);
    // u1 lies in (0, 1], so log(u1) is finite, and u1 = 1 gives z = 0.
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * M_PI * u2);
    // With jitter_us = 500, the clamp keeps the normal jitter within ±2000 µs.
    delay_us += std::clamp(z, -4.0, 4.0) * j;
  }
  if (Listed(r.late, number)) delay_us += static_cast<double>(r.late_extra_us);
  // Rounded to whole ns and floored at 0. Example: delay 100, uniform jitter 300 and a draw of 0
  // give −200 µs, so delay_ns is 0.
  plan.delay_ns = std::max<int64_t>(0, std::llround(delay_us * 1000));
  // swap_all marks the even numbers 0, 2, 4 and so on, each paired with the odd number after it.
  plan.swap_with_next = (r.swap_all && number % 2 == 0) || Listed(r.swap, number);
  return plan;
}

bool ReadPacketHeaders(const uint8_t* p, size_t length, uint32_t client_network,
                       uint32_t client_mask, PacketHeaders* out) {
  // Needs the 20-byte fixed IPv4 header and version 4. header is IHL·4, so a first byte of 0x45
  // gives 20. total is the IP total length, capped at the bytes actually given, so reads never
  // pass length.
  if (length < 20 || (p[0] >> 4) != 4) return false;
  const size_t header = static_cast<size_t>(p[0] & 0x0F) * 4;
  const size_t total = std::min<size_t>(Read16(p + 2), length);
  // Rejects an IHL below 5 and a header longer than the packet.
  if (header < 20 || header > total) return false;
  PacketHeaders h;
  const uint32_t destination =
      static_cast<uint32_t>(p[16]) << 24 | p[17] << 16 | p[18] << 8 | p[19];
  // The destination address comes from bytes 16..19 in network order. The packet goes toward the
  // client when that address lies in client_network under client_mask, both in host order.
  h.toward = (destination & client_mask) == (client_network & client_mask) ? Toward::kClient
                                                                           : Toward::kServer;
  h.protocol = p[9];
  // The fragment offset is the low 13 bits of bytes 6..7. Only offset 0 carries the transport
  // header, so later fragments keep ports 0 and no payload.
  const bool first_fragment = (Read16(p + 6) & 0x1FFF) == 0;
  const uint8_t* transport = p + header;
  const size_t left = total - header;
  if (first_fragment && (h.protocol == 17 || h.protocol == 6) && left >= 4) {
    h.source_port = Read16(transport);
    h.destination_port = Read16(transport + 2);
    size_t start = 0;
    // UDP data starts after its 8-byte header, and TCP data starts at the data offset from byte 12
    // times 4. If the header is incomplete, or the TCP data offset is 0 or exceeds what is left,
    // start stays 0 or fails the next test, and payload stays null.
    if (h.protocol == 17 && left >= 8) start = 8;
    if (h.protocol == 6 && left >= 20) start = static_cast<size_t>(transport[12] >> 4) * 4;
    if (start != 0 && start <= left) {
      h.payload = transport + start;
      h.payload_length = left - start;
    }
  }
  *out = h;
  return true;
}

// Every condition the rule sets must hold. port matches either end. Non-UDP/TCP packets and later
// fragments have ports 0, which a port rule (1..65535) never matches. A payload condition needs
// enough bytes: offset 4 with 2 bytes requires payload_length ≥ 6.
bool RuleMatches(const LinkRule& r, const PacketHeaders& h) {
  if (r.toward && *r.toward != h.toward) return false;
  switch (r.protocol) {
    case LinkProtocol::kAny:
      break;
    case LinkProtocol::kUdp:
      if (h.protocol != 17) return false;
      break;
    case LinkProtocol::kTcp:
      if (h.protocol != 6) return false;
      break;
    case LinkProtocol::kIcmp:
      if (h.protocol != 1) return false;
      break;
  }
  if (r.port != 0 && h.source_port != r.port && h.destination_port != r.port) return false;
  if (!r.payload.empty()) {
    if (h.payload == nullptr || h.payload_length < r.payload_offset + r.payload.size()) {
      return false;
    }
    if (!std::equal(r.payload.begin(), r.payload.end(), h.payload + r.payload_offset)) {
      return false;
    }
  }
  return true;
}

// Any other number prints in decimal, such as 47 as "47", which the link log's Field parses back.
std::string ProtocolName(uint8_t ip_protocol) {
  switch (ip_protocol) {
    case 17:
      return "udp";
    case 6:
      return "tcp";
    case 1:
      return "icmp";
    default:
      return std::to_string(ip_protocol);
  }
}

}  // namespace zorvi::peers
