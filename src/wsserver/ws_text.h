// Text helpers of the local WebSocket server: base64, hexadecimal, SHA-1, splitting and case.
//
// All functions are pure, take their input by view and return new strings; none reads outside
// the views it is given. Thread safety: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvi::wsserver {

// Standard base64 ("A-Za-z0-9+/") with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Decodes standard base64; decoding stops at the first character outside the alphabet (so "="
// padding, a line break or any junk ends it). Trailing bits that do not make a whole byte are
// dropped.
std::string Base64Decode(std::string_view text);

// Two upper-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);
// The byte written by the first two characters of text (either case). A character that is not a
// hexadecimal digit, or a missing one, counts as 0.
unsigned char HexPairToByte(std::string_view text);

// The SHA-1 digest of text as 40 upper-case hexadecimal digits.
std::string Sha1Hex(std::string_view text);

// The pieces of text between separators; empty pieces are dropped. An empty separator gives the
// whole text as one piece (when it is not empty).
std::vector<std::string> SplitText(std::string_view text, std::string_view separator);

// ASCII lower case; other bytes unchanged.
std::string ToLower(std::string_view text);

}  // namespace zorvi::wsserver
