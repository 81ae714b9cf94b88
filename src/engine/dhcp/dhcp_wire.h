// The DHCP test's wire pieces: the requested-option text, the DHCPDISCOVER it broadcasts and
// the reading of an offer (RFC 2131 layout).
//
// Option text: every run of decimal digits is one option code, in order; any other character
// separates them; the requested text is the text from its first digit on. The list is what the
// DISCOVER's option 55 carries, one byte per code, so a code above 255 or more than 255 codes
// cannot be sent as they are: such a text is refused (-15), never cut to low bytes.
//
// DISCOVER: op 1, htype 1, hlen 6, the xid's bytes in little-endian order (the xid is the
// millisecond clock + 0x73CA4125), flags 0x8000 (broadcast), chaddr the hardware address of the
// interface the DISCOVER leaves by (switches with DHCP snooping drop a DISCOVER whose chaddr is
// not its sender's, and a Wi-Fi controller answers an all-zero one to nobody), the magic cookie
// 99.130.83.99, option 53 = 1, option 55 when codes were asked for, then option 255.
//
// Offer: at least 243 bytes, the cookie at 236, and an option 53 whose value is 2 (DHCPOFFER).
// The options are walked twice (each pass checks the cookie again): the first pass logs
// "Option %d length %d\n" for each and counts them, the second joins their codes with "+".
// The walk follows RFC 2132: a pad (0) is one byte and not an option; option 255 ends a field;
// an option overload (52) continues the walk in the file field (value 1), the sname field (2)
// or both (3, file first), each up to its own 255 or end. A field's walk stops at an option
// whose length runs past the field: nothing beyond the datagram is ever read. The server is
// siaddr, or the server identifier (option 54) when siaddr is 0, as most servers leave it.
//
// Thread safety: pure functions; ParseDhcpOffer writes to the engine log (which is safe from
// any thread). Failure: as return values, never thrown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::engine {

inline constexpr size_t kDhcpDiscoverBufferSize = 748;
inline constexpr size_t kDhcpFixedPartSize = 240;
inline constexpr size_t kDhcpCookieOffset = 236;
inline constexpr size_t kDhcpReceiveBufferSize = 1236;
// The shortest datagram whose transaction id is compared (the fixed part up to the cookie).
inline constexpr size_t kDhcpMinReply = 236;
// The shortest datagram that can carry the cookie and one option.
inline constexpr size_t kDhcpMinOffer = 243;
inline constexpr uint32_t kDhcpXidOffset = 0x73CA4125;
inline constexpr size_t kDhcpMaxRequestedCodes = 255;
inline constexpr int32_t kDhcpMaxOptionCode = 255;

inline constexpr uint8_t kDhcpOptionPad = 0;
inline constexpr uint8_t kDhcpOptionOverload = 52;
inline constexpr uint8_t kDhcpOptionMessageType = 53;
inline constexpr uint8_t kDhcpOptionServerId = 54;
inline constexpr uint8_t kDhcpOptionRequestList = 55;
inline constexpr uint8_t kDhcpOptionEnd = 255;
inline constexpr uint8_t kDhcpDiscoverType = 1;
inline constexpr uint8_t kDhcpOfferType = 2;

struct DhcpOptionRequest {
  std::vector<uint8_t> codes;  // in the text's order
  std::string text;            // from the first digit on; empty when the text has no digit
};

// 0, or -15 (kErrInvalidParameter) when a code is above 255 (or too long to be a number) or
// the text holds more than 255 codes; *out is filled only on success.
int ParseDhcpOptionText(std::string_view text, DhcpOptionRequest* out);

// The transaction id of a DISCOVER built at the given millisecond clock value.
uint32_t DhcpXidAt(uint32_t now_ms);

using DhcpHardwareAddress = std::array<uint8_t, 6>;

// The DISCOVER datagram (240 bytes, option 53, option 55 when codes is not empty, option 255)
// with chaddr's first 6 bytes the hardware address (all zero when it is not known). codes holds
// at most 255 entries (ParseDhcpOptionText's limit); more are not written.
std::vector<uint8_t> BuildDhcpDiscover(uint32_t xid, const std::vector<uint8_t>& codes,
                                       const DhcpHardwareAddress& chaddr = {});

// True when the datagram's bytes 4..7 are the xid's bytes as the DISCOVER wrote them.
bool DhcpXidMatches(const uint8_t* data, size_t length, uint32_t xid);

struct DhcpOffer {
  uint32_t offered_ip = 0;  // yiaddr, host order
  uint32_t server_ip = 0;   // siaddr, or option 54 when siaddr is 0
  uint32_t relay_ip = 0;    // giaddr
  std::string received_text;
  int32_t received_count = 0;
};

// Reads one reply. True when it is an offer (*offer filled); logs as described above.
bool ParseDhcpOffer(const uint8_t* data, size_t length, DhcpOffer* offer);

}  // namespace zorvi::engine
