/*
 * Builds the SIP probe's request texts and follows one transaction's responses through
 * SipResponseReader. Feed assembles lines and, while a body is due, also counts and stores the
 * body bytes. Line only records what each header says; HeadersEnd acts on it at the empty line,
 * once it is known whether the response is this transaction's; BodyEnd closes a response that has
 * a body. Per-response fields are cleared by ResetResponse, while result_, alg_, echo_compared_
 * and the digest last for the reader's life. StartRound must come before each round's bytes are
 * fed, since it sets the Via and send time that responses are checked and timed against.
 */
#include "engine/voip/sip_message.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/decimal.h"
#include "engine/engine_log.h"
#include "engine/voip/sip_digest.h"

namespace zorvi::engine {
namespace {

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The Via line in lower case, without the parameters a server adds when it answers a request
// that carries "rport" (RFC 3581): "received=<address>" and the value of "rport".
std::string NormalVia(std::string_view line) {
  std::string out;
  size_t at = 0;
  bool first = true;
  // The <= lets a trailing ';' produce one last empty part; the loop ends once at has passed the
  // end by one.
  while (at <= line.size()) {
    size_t end = line.find(';', at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view part = line.substr(at, end - at);
    std::string lowered;
    // The first part, "Via: SIP/2.0/UDP <address>", is kept untrimmed; each later parameter is
    // trimmed before it is compared.
    for (char c : first ? part : Trim(part)) lowered.push_back(Lower(c));
    const std::string name = lowered.substr(0, lowered.find('='));
    if (!first && Trim(name) == "received") {
      // dropped
    } else {
      if (!first) out.push_back(';');
      out += !first && Trim(name) == "rport" ? std::string("rport") : lowered;
    }
    first = false;
    at = end + 1;
  }
  return out;
}

// The text between the double quotes that follow key, or false.
bool QuotedAfter(std::string_view line, std::string_view key, std::string* value) {
  // Takes the first occurrence of key and the next quoted run after it: in realm="x", nonce="y"
  // the key "nonce" gives y.
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  const size_t open = line.find('"', at + key.size());
  if (open == std::string_view::npos) return false;
  const size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return false;
  *value = std::string(line.substr(open + 1, close - open - 1));
  return true;
}

}  // namespace

std::string SipViaLine(bool udp, std::string_view local_text) {
  return std::string("Via: SIP/2.0/") + (udp ? "UDP" : "TCP") + " " + std::string(local_text) +
         ";branch=z9hG4bK2116855942;rport";
}

std::string SipSdpBody(std::string_view local_text) {
  const std::string local(local_text);
  std::string body = "v=0\r\no=3cxVCE 8000 8000 IN IP4 " + local + "\r\ns=SIP Call\r\nc=IN IP4 " +
                     local +
                     "\r\nt=0 0\r\nm=audio 40004 RTP/AVP 0 101\r\na=sendrecv\r\n"
                     "a=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=rtpmap:101 telephone-event/8000\r\n"
                     "a=fmtp:101 0-15\r\n\r\n";
  if (body.size() > kSipSdpMax) body.resize(kSipSdpMax);
  return body;
}

std::string SipAuthorizationLine(std::string_view server_text, std::string_view nonce,
                                 std::string_view realm, std::string_view digest) {
  // The username is fixed at "test", and the nonce argument is written as the cnonce value.
  std::string line = "Proxy-Authorization: Digest username=\"test\",uri=\"sip:";
  line += server_text;
  line += "\",cnonce=\"";
  line += nonce;
  line += "\",algorithm=MD5,realm=\"";
  line += realm;
  line += "\",response=\"";
  line += digest;
  line += "\"";
  return line;
}

std::string BuildSipRequest(const SipRequestParts& p) {
  std::string r;
  r += p.method + " sip:7635551213@" + p.server_text + " SIP/2.0\r\n";
  r += SipViaLine(p.udp, p.local_text) + "\r\n";
  r += "From:\"Test\"<sip:7635551212@" + p.local_text + ">; tag = 271158107\r\n";
  r += "To:<sip:7635551213@" + p.server_ip + ">; tag = 271158107\r\n";
  r += "Call-ID: FOOYLUKYYFVWPWZFAJGZRVKDFJZRECRK\r\n";
  r += "CSeq: " + std::to_string(p.cseq) + " " + p.method + "\r\n";
  r += "Max-Forwards: 20\r\n";
  if (!p.authorization.empty()) r += p.authorization + "\r\n";
  r += "Content-Length: " + std::to_string(p.body.size()) + "\r\n";
  r += "\r\n";
  r += p.body;
  // The request buffer holds 1024 bytes; addresses are short, so only a broken caller gets here.
  if (r.size() > kSipRequestMax) r.resize(kSipRequestMax);
  return r;
}

bool SameViaLine(std::string_view sent, std::string_view echoed) {
  return NormalVia(sent) == NormalVia(echoed);
}

SipResponseReader::SipResponseReader(std::string method, int32_t cseq, std::string digest_uri,
                                     std::string sdp_body)
    : method_(std::move(method)),
      cseq_(cseq),
      digest_uri_(std::move(digest_uri)),
      sdp_(std::move(sdp_body)) {}

// Clears the per-response state and any partial line, so bytes left from the last round cannot run
// into this one; rounds_ counts these calls, and HeadersEnd and BodyEnd compare it with
// kSipMaxRounds.
void SipResponseReader::StartRound(std::string via_line, uint32_t send_ms) {
  via_ = std::move(via_line);
  send_ms_ = send_ms;
  last_mark_ = send_ms;
  ++rounds_;
  ResetResponse();
  line_.clear();
  line_overflow_ = false;
}

// Clears everything a single response sets, but neither line_ nor the per-transaction results, so
// it can run in the middle of a chunk.
void SipResponseReader::ResetResponse() {
  status_ = 0;
  length_ = 0;
  body_mode_ = false;
  body_.clear();
  body_seen_ = 0;
  other_transaction_ = false;
  via_seen_ = false;
  via_changed_ = false;
  challenge_.clear();
}

bool SipResponseReader::SameTransaction(std::string_view line) const {
  // Callers have already matched the "CSeq:" prefix. "CSeq: 2 invite" gives number 2 and method
  // "invite", which matches cseq_ 2 and "INVITE"; an unparsable number is nullopt and never equals
  // cseq_.
  std::string_view rest = Trim(line.substr(std::string_view("CSeq:").size()));
  const size_t space = rest.find_first_of(" \t");
  if (space == std::string_view::npos) return false;
  const std::optional<int32_t> number =
      ParseDecimalIn<int32_t>(rest.substr(0, space), 0, INT32_MAX);
  const std::string_view method = Trim(rest.substr(space));
  return number == cseq_ && method.size() == method_.size() && StartsWithNoCase(method, method_);
}

SipResponseReader::Step SipResponseReader::Feed(std::string_view bytes, uint32_t now_ms) {
  new_round_ = false;
  for (char c : bytes) {
    // Body bytes are counted and stored here, then still fall through to line assembly, which is
    // how an empty line inside the body ends it before the announced length.
    if (body_mode_ && body_seen_ < length_) {
      if (body_.size() < static_cast<size_t>(std::min<int64_t>(length_, kSipMaxBody))) {
        body_.push_back(c);
      }
      ++body_seen_;
      if (body_seen_ == length_) {
        // The announced length is complete: the body ends here even without an empty line.
        line_.clear();
        line_overflow_ = false;
        const Step s = BodyEnd();
        // Returning on kFinished or kEnded drops the rest of the chunk; kNewRound is only flagged
        // here and reported after the loop.
        if (s == Step::kFinished || s == Step::kEnded) return s;
        continue;
      }
    }
    if (c == '\n') {
      const std::string line = std::move(line_);
      line_.clear();
      const bool overflow = line_overflow_;
      line_overflow_ = false;
      Step s = Step::kWaiting;
      if (body_mode_) {
        // Inside a body only an empty line matters; every other line is skipped.
        if (line.empty() && !overflow) s = BodyEnd();
      } else {
        s = Line(line, now_ms);
      }
      if (s == Step::kFinished || s == Step::kEnded) return s;
      continue;
    }
    if (c == '\r') continue;
    if (line_.size() < kSipLineMax) {
      line_.push_back(c);
    } else {
      line_overflow_ = true;
    }
  }
  return new_round_ ? Step::kNewRound : Step::kWaiting;
}

SipResponseReader::Step SipResponseReader::Line(std::string_view line, uint32_t now_ms) {
  if (line.empty()) return HeadersEnd(now_ms);
  // A status line starts a new response, so whatever earlier header lines recorded is discarded.
  if (StartsWithNoCase(line, "RTSP") || StartsWithNoCase(line, "SIP/2.0")) {
    const size_t space = line.find(' ');
    int32_t parsed = 0;
    if (space != std::string_view::npos) {
      // The code is read from after the first space; without a space, or when parsing fails,
      // status_ stays 0, which HeadersEnd treats as no status line.
      parsed = ParseDecimalIn<int32_t>(line.substr(space + 1), 0, 999).value_or(0);
    }
    ResetResponse();
    status_ = parsed;
  } else if (StartsWithNoCase(line, "Via:")) {
    via_seen_ = true;
    // Only recorded here; it counts as an ALG at HeadersEnd, once the CSeq line has shown the
    // response is this transaction's.
    if (!SameViaLine(via_, line)) via_changed_ = true;
  } else if (StartsWithNoCase(line, "CSeq:")) {
    if (!SameTransaction(line)) other_transaction_ = true;
  } else if (StartsWithNoCase(line, "Content-Length:")) {
    const size_t digit = line.find_first_of("0123456789");
    length_ = 0;
    if (digit != std::string_view::npos) {
      // A length past what a response may carry is read as "too long": the body is then kept
      // only up to kSipMaxBody bytes and ends at its empty line.
      length_ = ParseDecimalIn<int64_t>(line.substr(digit), 0, INT32_MAX, {false, false, true})
                    .value_or(INT32_MAX);
    }
    if (length_ > 0) {
      body_.clear();
      body_seen_ = 0;
    }
  } else if (StartsWithNoCase(line, "Proxy-Authenticate")) {
    // Kept whole and parsed only at HeadersEnd, after the response is known to be this
    // transaction's.
    challenge_ = std::string(line);
  }
  return Step::kWaiting;
}

SipResponseReader::Step SipResponseReader::Challenge(std::string_view line) {
  // A challenge after one was already answered is a second challenge, and it ends the transaction.
  if (has_digest()) return Step::kEnded;
  std::string realm, nonce;
  if (!QuotedAfter(line, "realm", &realm) || !QuotedAfter(line, "nonce", &nonce)) {
    return Step::kEnded;
  }
  realm_ = realm;
  nonce_ = nonce;
  // The digest covers the stored method and digest_uri_, with the fixed user and secret.
  digest_ =
      MakeDigestResponse(kSipDigestUser, realm_, kSipDigestSecret, nonce_, method_, digest_uri_);
  return digest_.empty() ? Step::kEnded : Step::kWaiting;
}

SipResponseReader::Step SipResponseReader::HeadersEnd(uint32_t now_ms) {
  if (other_transaction_) {
    // Not this transaction's: its body is read through, and nothing else happens (not even the
    // wait restarts, or a server resending an old 200 would keep a transaction waiting).
    ++ignored_;
    // The length survives ResetResponse, so the ignored response's body is still read through and
    // cannot be taken for headers.
    const int64_t length = length_;
    ResetResponse();
    if (length > 0) {
      other_transaction_ = true;
      length_ = length;
      body_mode_ = true;
    }
    return Step::kWaiting;
  }
  if (via_changed_) alg_ = true;
  // A Via counts as compared only when a status line came with it.
  if (via_seen_ && status_ > 0) echo_compared_ = true;
  // The challenge is handled whatever the status, before the status itself is acted on.
  if (!challenge_.empty()) {
    const std::string line = std::move(challenge_);
    challenge_.clear();
    if (Challenge(line) == Step::kEnded) return Step::kEnded;
  }
  Step s = Step::kWaiting;
  if (status_ > 0) {
    last_mark_ = now_ms;
    LogPrintf("SIP response: %d\r\n", status_);
    if (status_ == 200) {
      // Unsigned subtraction stays right across a wrap of the millisecond clock: a send at
      // 4294967000 and now at 200 give 496.
      result_ = static_cast<int32_t>(now_ms - send_ms_);
      // With a body, the 200 finishes only at BodyEnd, after the body has been compared.
      if (length_ == 0) s = Step::kFinished;
    } else if (status_ == 407 && length_ == 0) {
      // A 407 in the last allowed round ends the transaction instead of asking for another round.
      if (rounds_ >= kSipMaxRounds) return Step::kEnded;
      new_round_ = true;
    }
  }
  if (length_ > 0) {
    body_mode_ = true;
    body_.clear();
    body_seen_ = 0;
  } else {
    ResetResponse();
  }
  return s;
}

SipResponseReader::Step SipResponseReader::BodyEnd() {
  if (other_transaction_) {
    ResetResponse();
    return Step::kWaiting;
  }
  if (!sdp_.empty() && !body_.empty()) {
    // Only the common prefix is compared, so a body cut at kSipMaxBody, or a shorter echo, still
    // counts as unchanged when the bytes both hold agree.
    const size_t n = std::min(sdp_.size(), body_.size());
    if (sdp_.compare(0, n, body_, 0, n) != 0) alg_ = true;
    // Set even when they match, since an echo was checked either way.
    echo_compared_ = true;
  }
  Step s = Step::kWaiting;
  if (status_ == 200) {
    s = Step::kFinished;
  } else if (status_ == 407) {
    if (rounds_ >= kSipMaxRounds) {
      s = Step::kEnded;
    } else {
      new_round_ = true;
    }
  }
  ResetResponse();
  return s;
}

}  // namespace zorvi::engine
