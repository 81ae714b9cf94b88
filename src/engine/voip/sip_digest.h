// The SIP probe's answer to a proxy authentication challenge: an MD5 digest of the fixed test
// credentials, the challenge's realm and nonce, the method and the agent's own SIP address.
//
//   HA1 = MD5(user ":" realm ":" secret)           16 binary bytes
//   HA2 = MD5(method ":" uri)                      16 binary bytes
//   response = MD5(HA1 ":" nonce ":" HA2)           over the binary HA1 and HA2, not their hex
//
// and the result is the response's 16 bytes as 32 upper-case hexadecimal digits. The test
// server's SIP responder computes the same to check the answer. MD5 is OpenSSL's (libcrypto).
//
// Thread safety: pure function. Failure: an empty text when libcrypto cannot digest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::engine {

inline constexpr const char* kSipDigestUser = "test";
inline constexpr const char* kSipDigestSecret = "kelvanto";

using Md5Digest = std::array<uint8_t, 16>;

// MD5 of the bytes; false when libcrypto refused.
bool Md5(std::string_view bytes, Md5Digest* out);

std::string MakeDigestResponse(std::string_view user, std::string_view realm,
                               std::string_view secret, std::string_view nonce,
                               std::string_view method, std::string_view uri);

}  // namespace zorvi::engine
