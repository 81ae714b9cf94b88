#include "engine/dhcp/dhcp_wire.h"

#include "base/decimal.h"
#include "engine/engine_log.h"
#include "engine/status_codes.h"

namespace zorvi::engine {
namespace {

constexpr uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

uint32_t ReadHostOrder(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

bool CookieOk(const uint8_t* data) {
  for (size_t i = 0; i < 4; ++i) {
    if (data[kDhcpCookieOffset + i] != kCookie[i]) return false;
  }
  return true;
}

constexpr size_t kSnameOffset = 44;
constexpr size_t kSnameSize = 64;
constexpr size_t kFileOffset = 108;
constexpr size_t kFileSize = 128;

// The options of one field (data[at..end)), in order: a pad is one byte, 255 ends the field, an
// option that claims more bytes than the field has ends the walk before it (its value would
// lie outside what was received). Answers the overload value (option 52) met, or 0.
template <class Visit>
uint8_t WalkField(const uint8_t* data, size_t at, size_t end, Visit&& visit) {
  uint8_t overload = 0;
  while (at < end) {
    const uint8_t code = data[at];
    if (code == kDhcpOptionPad) {
      ++at;
      continue;
    }
    // An option needs its code, its length and (so the walk has always read) a value byte.
    if (code == kDhcpOptionEnd || end - at < 3) break;
    const size_t value_length = data[at + 1];
    if (value_length > end - at - 2) break;
    if (code == kDhcpOptionOverload && value_length >= 1) overload = data[at + 2];
    visit(code, data + at + 2, value_length);
    at += 2 + value_length;
  }
  return overload;
}

// One walk over the options: the options field, then the fields an overload lends to options
// (file, then sname). Answers false when the cookie is wrong.
template <class Visit>
bool WalkOptions(const uint8_t* data, size_t length, Visit&& visit) {
  if (!CookieOk(data)) {
    LogWrite("Bad DHCP cookie\n");
    return false;
  }
  const uint8_t overload = WalkField(data, kDhcpFixedPartSize, length, visit);
  // The fixed part (and so both fields) lies within any datagram that holds the cookie.
  if ((overload & 1) != 0) WalkField(data, kFileOffset, kFileOffset + kFileSize, visit);
  if ((overload & 2) != 0) WalkField(data, kSnameOffset, kSnameOffset + kSnameSize, visit);
  return true;
}

}  // namespace

int ParseDhcpOptionText(std::string_view text, DhcpOptionRequest* out) {
  DhcpOptionRequest request;
  size_t at = 0;
  while (at < text.size()) {
    if (!IsDigit(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && IsDigit(text[end])) ++end;
    if (request.codes.empty()) request.text = std::string(text.substr(at));
    const std::optional<int32_t> code =
        ParseDecimalIn<int32_t>(text.substr(at, end - at), 0, kDhcpMaxOptionCode, kDigitsOnly);
    if (!code || request.codes.size() == kDhcpMaxRequestedCodes) return kErrInvalidParameter;
    request.codes.push_back(static_cast<uint8_t>(*code));
    at = end;
  }
  if (out != nullptr) *out = std::move(request);
  return kErrNone;
}

uint32_t DhcpXidAt(uint32_t now_ms) {
  return now_ms + kDhcpXidOffset;
}

std::vector<uint8_t> BuildDhcpDiscover(uint32_t xid, const std::vector<uint8_t>& codes,
                                       const DhcpHardwareAddress& chaddr) {
  constexpr size_t kChaddrOffset = 28;
  std::vector<uint8_t> d(kDhcpDiscoverBufferSize, 0);
  d[0] = 1;  // BOOTREQUEST
  d[1] = 1;  // Ethernet
  d[2] = 6;
  for (size_t i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(xid >> (8 * i));
  d[10] = 0x80;  // broadcast: an unconfigured client cannot receive a unicast offer
  for (size_t i = 0; i < chaddr.size(); ++i) d[kChaddrOffset + i] = chaddr[i];
  for (size_t i = 0; i < 4; ++i) d[kDhcpCookieOffset + i] = kCookie[i];
  size_t at = kDhcpFixedPartSize;
  d[at++] = kDhcpOptionMessageType;
  d[at++] = 1;
  d[at++] = kDhcpDiscoverType;
  const size_t count =
      codes.size() < kDhcpMaxRequestedCodes ? codes.size() : kDhcpMaxRequestedCodes;
  if (count > 0) {
    d[at++] = kDhcpOptionRequestList;
    d[at++] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) d[at++] = codes[i];
  }
  d[at++] = kDhcpOptionEnd;
  d.resize(at);
  return d;
}

bool DhcpXidMatches(const uint8_t* data, size_t length, uint32_t xid) {
  if (length < 8) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (data[4 + i] != static_cast<uint8_t>(xid >> (8 * i))) return false;
  }
  return true;
}

bool ParseDhcpOffer(const uint8_t* data, size_t length, DhcpOffer* offer) {
  if (data == nullptr || length < kDhcpMinOffer) return false;
  DhcpOffer found;
  bool is_offer = false;
  uint32_t server_id = 0;
  // Both passes look for the first option 53 of value 2 and take the addresses then.
  auto note_type = [&](uint8_t code, const uint8_t* value, size_t value_length, bool* seen) {
    if (*seen || code != kDhcpOptionMessageType || value_length < 1 || value[0] != kDhcpOfferType) {
      return;
    }
    *seen = true;
    found.offered_ip = ReadHostOrder(data + 16);
    found.server_ip = ReadHostOrder(data + 20);
    found.relay_ip = ReadHostOrder(data + 24);
    LogWrite(found.offered_ip != 0 ? "Offered IP Address received\n" : "No IP address offered\n");
  };

  int32_t count = 0;
  const bool first = WalkOptions(data, length, [&](uint8_t code, const uint8_t* v, size_t n) {
    LogPrintf("Option %d length %d\n", code, static_cast<int>(n));
    ++count;
    note_type(code, v, n, &is_offer);
    if (code == kDhcpOptionServerId && n == 4 && server_id == 0) server_id = ReadHostOrder(v);
  });
  if (!first || !is_offer) return false;

  bool second_seen = false;
  std::string text;
  text.reserve(static_cast<size_t>(count) * 4);
  WalkOptions(data, length, [&](uint8_t code, const uint8_t* v, size_t n) {
    note_type(code, v, n, &second_seen);
    if (!text.empty()) text += '+';
    text += std::to_string(code);
  });
  found.received_text = std::move(text);
  found.received_count = count;
  // Servers leave siaddr (the next boot server) 0 as often as not; the server that offered is
  // the one its identifier names.
  if (found.server_ip == 0) found.server_ip = server_id;
  if (offer != nullptr) *offer = std::move(found);
  return true;
}

}  // namespace zorvi::engine
