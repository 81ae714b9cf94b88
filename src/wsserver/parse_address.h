// Textual addresses for the listeners, with inet_pton semantics.
//
// Thread safety: any thread.
#pragma once

namespace zorvi::wsserver {

// Converts text to a binary address of family kAddressFamilyIpv4 (platform/socket_api.h, the
// system's AF_INET; 4 bytes, network order: exactly four dot-separated decimal parts, each at
// most 255) or kAddressFamilyIpv6 (16 bytes) into out, which must have room for it. 1 on
// success, 0 for a malformed text, -1 with errno EAFNOSUPPORT for any other family.
int ParseAddress(int family, const char* text, void* out);

}  // namespace zorvi::wsserver
