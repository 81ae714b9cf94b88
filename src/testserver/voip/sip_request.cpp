/*
 * Parses SIP requests from a byte buffer, checks the digest in Proxy-Authorization and writes
 * responses. ParseSipRequest returns the bytes one request used, so a stream caller can erase them
 * and parse the next request. DigestMatches pulls parameters with DigestParam, takes the uri from
 * the first Via through ViaSentBy, and compares the response with ExpectedDigest. BuildSipResponse
 * echoes the parsed header lines. When rewriting, it puts kRewrittenAddress in place of the Via
 * host in the Via lines and in the body.
 */
#include "testserver/voip/sip_request.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "base/decimal.h"

namespace zorvi::testserver::sip {
namespace {

// An ASCII case-insensitive prefix test. The cast to unsigned char keeps bytes above 127 valid
// input for tolower.
bool StartsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Md5(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Returns the raw digest bytes, or an empty string if OpenSSL fails. An empty final hash makes
  // ExpectedDigest empty, and DigestMatches rejects that.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hex(std::string_view bytes) {
  // Upper-case hex, two digits per byte, high nibble first: byte 0xA5 gives "A5".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // An empty search string would match at every position without end, so it is refused above. Each
  // search resumes after the inserted text, so a replacement that contains the searched text is
  // not scanned again.
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

}  // namespace

int64_t ParseSipRequest(std::string_view buffer, SipRequest* out) {
  size_t head_end = std::string_view::npos;
  size_t body_start = 0;
  // The blank line is found as "\n\n" or "\n\r\n". So "\r\n\r\n" matches at its first '\n', and
  // the body starts three bytes later. head_end leaves out the last header's newline.
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
      head_end = i;
      body_start = i + 2;
      break;
    }
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
      head_end = i;
      body_start = i + 3;
      break;
    }
  }
  if (head_end == std::string_view::npos) {
    // Without a blank line the parser waits for more bytes. Once more than kMaxRequestBytes are
    // held it reports the request broken, which bounds any caller's buffer.
    return buffer.size() > kMaxRequestBytes ? -1 : 0;
  }
  SipRequest r;
  int64_t length = 0;
  std::string_view head = buffer.substr(0, head_end);
  bool first = true;
  // first forces one pass for the request line even when the head is empty. An empty line then
  // fails the request-line check.
  while (!head.empty() || first) {
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const size_t s1 = line.find(' ');
      const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      // The line must be a non-empty method, a space, a URI without spaces, a space, and exactly
      // "SIP/2.0". Any other shape is broken.
      if (s1 == 0 || s2 == std::string_view::npos || line.substr(s2 + 1) != "SIP/2.0") return -1;
      r.method = std::string(line.substr(0, s1));
      r.uri = std::string(line.substr(s1 + 1, s2 - s1 - 1));
      continue;
    }
    // Header names match case-insensitively. Via lines collect in their order, the other kept
    // headers keep their last occurrence, and unrecognised headers are skipped.
    if (StartsNoCase(line, "Via:")) {
      r.via.emplace_back(line);
    } else if (StartsNoCase(line, "From:")) {
      r.from = std::string(line);
    } else if (StartsNoCase(line, "To:")) {
      r.to = std::string(line);
    } else if (StartsNoCase(line, "Call-ID:")) {
      r.call_id = std::string(line);
    } else if (StartsNoCase(line, "CSeq:")) {
      r.cseq = std::string(line);
    } else if (StartsNoCase(line, "Proxy-Authorization:")) {
      // 20 here and 15 below are the lengths of "Proxy-Authorization:" and "Content-Length:".
      r.authorization = std::string(Trim(line.substr(20)));
    } else if (StartsNoCase(line, "Content-Length:")) {
      const std::optional<int64_t> n =
          ParseDecimalIn<int64_t>(Trim(line.substr(15)), 0, kMaxRequestBytes, kDigitsOnly);
      // A Content-Length that ParseDecimalIn rejects for the range 0 to kMaxRequestBytes breaks
      // the whole request. So 99999999 fails here, before any body is awaited.
      if (!n) return -1;
      length = *n;
    }
  }
  // A request without a Via or without a CSeq is broken.
  if (r.via.empty() || r.cseq.empty()) return -1;
  if (buffer.size() - body_start < static_cast<size_t>(length)) {
    // Take a 300-byte head with Content-Length 100 and 350 bytes held: the result is 0, meaning
    // wait. It is -1 only when 300 + 100 would exceed the limit.
    return body_start + static_cast<size_t>(length) > kMaxRequestBytes ? -1 : 0;
  }
  r.body = std::string(buffer.substr(body_start, static_cast<size_t>(length)));
  *out = std::move(r);
  // The bytes this request used. Anything after it is left for the next call.
  return static_cast<int64_t>(body_start) + length;
}

std::string ViaSentBy(std::string_view via_line) {
  const size_t colon = via_line.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view rest = Trim(via_line.substr(colon + 1));
  const size_t space = rest.find_first_of(" \t");
  if (space == std::string_view::npos) return "";
  rest = Trim(rest.substr(space));
  return std::string(rest.substr(0, rest.find_first_of("; \t")));
}

std::string DigestParam(std::string_view value, std::string_view name) {
  size_t at = 0;
  while (at < value.size()) {
    const size_t eq = value.find('=', at);
    if (eq == std::string_view::npos) return "";
    std::string_view key = Trim(value.substr(at, eq - at));
    // The key is the last word before '=', so the scheme name in front of the first parameter is
    // dropped.
    const size_t space = key.rfind(' ');
    if (space != std::string_view::npos) key = key.substr(space + 1);  // "Digest username"
    size_t end = 0;
    std::string_view v;
    // A quoted value runs to the next quote and may contain commas; the next parameter starts
    // after the first comma past that quote. An unquoted value is trimmed up to the next comma. An
    // unclosed quote gives an empty result.
    if (eq + 1 < value.size() && value[eq + 1] == '"') {
      const size_t close = value.find('"', eq + 2);
      if (close == std::string_view::npos) return "";
      v = value.substr(eq + 2, close - eq - 2);
      end = value.find(',', close);
    } else {
      end = value.find(',', eq);
      v = Trim(value.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1));
    }
    // Names compare case-sensitively, and the first matching parameter wins.
    if (key == name) return std::string(v);
    if (end == std::string_view::npos) return "";
    at = end + 1;
  }
  return "";
}

std::string ExpectedDigest(std::string_view realm, std::string_view nonce, std::string_view method,
                           std::string_view uri) {
  // ha1 and ha2 stay as raw 16-byte hashes; only the final hash is hex-encoded.
  const std::string ha1 = Md5("test:" + std::string(realm) + ":kelvanto");
  const std::string ha2 = Md5(std::string(method) + ":" + std::string(uri));
  return Hex(Md5(ha1 + ":" + std::string(nonce) + ":" + ha2));
}

bool DigestMatches(const SipRequest& r, std::string_view realm, std::string_view nonce) {
  // Empty credentials or a missing Via fail before any parameter is read.
  if (r.authorization.empty() || r.via.empty()) return false;
  const std::string& a = r.authorization;
  // Only the "Digest" scheme word is case-insensitive. username, realm and cnonce must match
  // exactly, and the nonce must come back in cnonce.
  if (!StartsNoCase(a, "Digest") || DigestParam(a, "username") != "test" ||
      DigestParam(a, "realm") != realm || DigestParam(a, "cnonce") != nonce) {
    return false;
  }
  const std::string expected =
      ExpectedDigest(realm, nonce, r.method, "sip:" + ViaSentBy(r.via.front()));
  return !expected.empty() && DigestParam(a, "response") == expected;
}

std::string BuildSipResponse(const SipRequest& r, const SipAnswer& answer) {
  // Output order: status line, Via lines, the From, To, Call-ID and CSeq lines that are present,
  // extra headers, then Content-Type and Content-Length, a blank line and the body.
  std::string out = "SIP/2.0 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  std::string body = answer.body;
  for (const std::string& via : r.via) {
    std::string line = via;
    if (answer.rewrite) {
      const std::string sent_by = ViaSentBy(via);
      const std::string host = sent_by.substr(0, sent_by.find(':'));
      ReplaceAll(&line, host, kRewrittenAddress);
      ReplaceAll(&body, host, kRewrittenAddress);
    }
    out += line + "\r\n";
  }
  for (const std::string* line : {&r.from, &r.to, &r.call_id, &r.cseq}) {
    if (!line->empty()) out += *line + "\r\n";
  }
  for (const std::string& extra : answer.extra_headers) out += extra + "\r\n";
  // Content-Type appears only with a body, while Content-Length is always written, even as 0.
  if (!body.empty()) out += "Content-Type: application/sdp\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace zorvi::testserver::sip
