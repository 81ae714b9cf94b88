// The SIP requests the server's SIP responder reads and the responses it writes, and its check
// of the digest an agent answers a challenge with.
//
// A request is a request line, header lines (CRLF or LF) up to an empty line, and a body of
// Content-Length bytes. The responder echoes what a SIP server echoes: every Via line exactly as
// it came (unless it plays an ALG), From, To, Call-ID and CSeq; an INVITE's 200 carries the
// request's SDP body back.
//
// The digest is the agent's: HA1 = MD5("test:" realm ":kelvanto"), HA2 = MD5(method ":" uri)
// with uri = "sip:" + the sent-by (address:port) of the request's first Via, response =
// MD5(HA1 ":" nonce ":" HA2) over the 16-byte binary HA1 and HA2, in upper-case hex; the nonce
// comes back in the "cnonce" parameter.
//
// Thread safety: pure functions. Failure: ParseSipRequest answers -1 for a request it cannot
// read (or one larger than the limit) and 0 while one is incomplete; nothing reads past the
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::testserver::sip {

inline constexpr size_t kMaxRequestBytes = size_t{64} * 1024;

struct SipRequest {
  std::string method;
  std::string uri;
  std::vector<std::string> via;         // whole lines, as received
  std::string from, to, call_id, cseq;  // whole lines
  std::string authorization;            // the Proxy-Authorization value
  std::string body;
};

// Bytes of the first request in buffer, 0 when it is not complete yet, -1 when it is broken.
int64_t ParseSipRequest(std::string_view buffer, SipRequest* out);

// "a.b.c.d:port" from a Via line ("Via: SIP/2.0/UDP a.b.c.d:port;branch=…"); empty if none.
std::string ViaSentBy(std::string_view via_line);
// The value of a parameter (name="value" or name=value) of a Digest header value; empty if none.
std::string DigestParam(std::string_view value, std::string_view name);

std::string ExpectedDigest(std::string_view realm, std::string_view nonce, std::string_view method,
                           std::string_view uri);
// True when the request's Proxy-Authorization answers realm and nonce as the agent computes it.
bool DigestMatches(const SipRequest& request, std::string_view realm, std::string_view nonce);

struct SipAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> extra_headers;  // whole lines without CRLF
  std::string body;
  bool rewrite = false;  // change the Via sent-by and the SDP's addresses, as an ALG would
};

std::string BuildSipResponse(const SipRequest& request, const SipAnswer& answer);

// The address an ALG-playing responder puts in place of the agent's (TEST-NET-1).
inline constexpr const char* kRewrittenAddress = "192.0.2.1";

}  // namespace zorvi::testserver::sip
