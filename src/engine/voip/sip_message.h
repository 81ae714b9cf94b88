// The SIP probe's requests and its reader of the server's responses.
//
// Requests (every line ends in CRLF):
//   <METHOD> sip:7635551213@<server ip:port> SIP/2.0
//   Via: SIP/2.0/<UDP|TCP> <local ip:port>;branch=z9hG4bK2116855942;rport
//   From:"Test"<sip:7635551212@<local ip:port>>; tag = 271158107
//   To:<sip:7635551213@<server ip>>; tag = 271158107
//   Call-ID: FOOYLUKYYFVWPWZFAJGZRVKDFJZRECRK
//   CSeq: <n> <METHOD>
//   Max-Forwards: 20
//   Proxy-Authorization: Digest username="test",uri="sip:<server ip:port>",cnonce="<nonce>",
//     algorithm=MD5,realm="<realm>",response="<digest>"          (one line, after a challenge)
//   Content-Length: <body length>
//   <empty line>, then the SDP body (INVITE only)
//
// SipResponseReader follows one transaction through the responses, fed the bytes as they come
// in any split. Lines end at LF (CR dropped, at most 516 characters kept, the rest of a longer
// line skipped). A status line begins "RTSP" or "SIP/2.0" (case-insensitive); "Via:" lines that
// differ from the Via sent mark an ALG (the "received" and the "rport" value a server adds by
// RFC 3581 do not count as a difference); "Content-Length:" announces a body, which is read
// byte for byte (CR included) up to the announced length or an empty line, and compared with
// the SDP sent over the shorter of the two; "Proxy-Authenticate" gives the realm and nonce of a
// challenge, answered once with MakeDigestResponse. After the empty line that ends a
// response's headers: 200 measures the time since the send and, once its body (if any) is read,
// finishes; 407 asks for one more round with the authorization line; anything else (100, 180 …)
// waits for the next response.
//
// A response belongs to the transaction when its "CSeq:" names the transaction's number and
// method (one without a CSeq line is taken, as nothing tells it apart). One that names another
// — an earlier transaction's answer that came late, or a 200 the server resends until it sees
// an ACK — is read through (its body too) and ignored: it is not timed, answered or compared.
//
// Limits: a body is kept only up to kSipMaxBody bytes, whatever Content-Length claims; a
// transaction has at most two rounds; a second challenge, a challenge without realm or nonce, or
// a 407 in the second round ends it. The time-outs are the caller's (sip_probe.h).
//
// Thread safety: plain values, one thread. Failure: bad input only moves the state as described;
// nothing is read or stored past the limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvi::engine {

inline constexpr size_t kSipLineMax = 516;
inline constexpr size_t kSipMaxBody = 4096;
inline constexpr size_t kSipRequestMax = 1024;
inline constexpr size_t kSipSdpMax = 500;
inline constexpr int kSipMaxRounds = 2;

struct SipRequestParts {
  std::string method;
  std::string server_text;  // server address and SIP port, "a.b.c.d:p"
  std::string server_ip;    // server address without port
  std::string local_text;   // the agent's address and its SIP socket's port
  bool udp = true;
  int32_t cseq = 1;
  std::string authorization;  // the Proxy-Authorization line without CRLF; empty: none
  std::string body;
};

std::string SipViaLine(bool udp, std::string_view local_text);
std::string SipSdpBody(std::string_view local_text);
std::string SipAuthorizationLine(std::string_view server_text, std::string_view nonce,
                                 std::string_view realm, std::string_view digest);
std::string BuildSipRequest(const SipRequestParts& parts);

// Compares two Via lines as the probe does: case-insensitively, with "received=…" parameters
// left out and "rport=…" read as "rport".
bool SameViaLine(std::string_view sent, std::string_view echoed);

class SipResponseReader {
 public:
  enum class Step {
    kWaiting,   // the transaction goes on
    kFinished,  // a 200 (and its body) has been read
    kNewRound,  // a 407 has been read: send the request again with the authorization line
    kEnded,     // the transaction cannot go on (second challenge, challenge without realm/nonce)
  };

  // method and cseq name the transaction; method and digest_uri ("sip:" + the agent's own
  // address) feed the digest; sdp_body is the body sent (empty when none).
  SipResponseReader(std::string method, int32_t cseq, std::string digest_uri, std::string sdp_body);

  // A request round was sent at send_ms with this Via line: responses are awaited afresh.
  void StartRound(std::string via_line, uint32_t send_ms);
  // Takes received bytes at now_ms.
  Step Feed(std::string_view bytes, uint32_t now_ms);

  int32_t result() const { return result_; }  // ms to the 200, -1 without one
  bool alg() const { return alg_; }           // the Via or the SDP came back changed
  // An echo of this transaction (a Via line or the SDP) was compared with what was sent.
  bool echo_compared() const { return echo_compared_; }
  // Responses of other transactions that were read and ignored.
  int ignored() const { return ignored_; }
  int rounds() const { return rounds_; }
  // The send time or the end of the last response's headers, whichever is later.
  uint32_t last_mark() const { return last_mark_; }
  // Set once a challenge was answered.
  bool has_digest() const { return !digest_.empty(); }
  const std::string& realm() const { return realm_; }
  const std::string& nonce() const { return nonce_; }
  const std::string& digest() const { return digest_; }

 private:
  Step Line(std::string_view line, uint32_t now_ms);
  Step HeadersEnd(uint32_t now_ms);
  Step BodyEnd();
  Step Challenge(std::string_view line);
  void ResetResponse();
  // The CSeq line names this transaction.
  bool SameTransaction(std::string_view line) const;

  const std::string method_;
  const int32_t cseq_;
  const std::string digest_uri_;
  const std::string sdp_;
  std::string via_;
  uint32_t send_ms_ = 0;
  uint32_t last_mark_ = 0;
  int rounds_ = 0;
  int32_t result_ = -1;
  bool alg_ = false;
  bool echo_compared_ = false;
  int ignored_ = 0;
  std::string realm_, nonce_, digest_;

  // The response being read.
  std::string line_;
  bool line_overflow_ = false;
  int32_t status_ = 0;
  int64_t length_ = 0;  // Content-Length
  bool body_mode_ = false;
  std::string body_;       // up to min(length_, kSipMaxBody) bytes
  int64_t body_seen_ = 0;  // body bytes seen, stored or not
  bool new_round_ = false;
  // What the response's header lines said, acted on at the end of its headers, when it is known
  // whether the response is this transaction's.
  bool other_transaction_ = false;
  bool via_seen_ = false;
  bool via_changed_ = false;
  std::string challenge_;  // the Proxy-Authenticate line, if any
};

}  // namespace zorvi::engine
