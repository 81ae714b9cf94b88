/*
 * Computes the SIP digest answer with libcrypto's one-shot MD5, keeping HA1 and HA2 as raw bytes
 * and hex-encoding only the final digest.
 */
#include "engine/voip/sip_digest.h"

#include <openssl/evp.h>

namespace zorvi::engine {

bool Md5(std::string_view bytes, Md5Digest* out) {
  unsigned int length = 0;
  // Success needs both a return value of 1 and exactly 16 bytes written.
  return EVP_Digest(bytes.data(), bytes.size(), out->data(), &length, EVP_md5(), nullptr) == 1 &&
         length == out->size();
}

std::string MakeDigestResponse(std::string_view user, std::string_view realm,
                               std::string_view secret, std::string_view nonce,
                               std::string_view method, std::string_view uri) {
  Md5Digest ha1{}, ha2{}, response{};
  const std::string a1 = std::string(user) + ":" + std::string(realm) + ":" + std::string(secret);
  const std::string a2 = std::string(method) + ":" + std::string(uri);
  // Any failed digest gives an empty text, which SipResponseReader::Challenge turns into kEnded.
  if (!Md5(a1, &ha1) || !Md5(a2, &ha2)) return "";
  // The 16 binary bytes of HA1 are joined as they are, not as hex.
  std::string joined(ha1.begin(), ha1.end());
  joined += ":";
  joined += nonce;
  joined += ":";
  joined.append(ha2.begin(), ha2.end());
  if (!Md5(joined, &response)) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t b : response) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  return hex;
}

}  // namespace zorvi::engine
