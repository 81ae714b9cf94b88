// plimsek-server's reader of SIP requests, fed as its TCP connections gather them: each piece
// is appended to the buffer, and every complete request in front is taken and answered (with
// and without the ALG rewrite, the digest checked). Input layout: CutInput's.
//
// Invariants: nothing is read past the buffer (ASan); a request takes at least one byte and no
// more than the buffer holds; the buffer never grows past the request limit plus one piece
// (a longer incomplete request is refused); a taken request has a Via and a CSeq line, and its
// response begins with the status line.
#include <cstdint>
#include <string>

#include "cut_input.h"
#include "fuzz_check.h"
#include "testserver/voip/sip_request.h"

using namespace zorvi::testserver::sip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CutInput input(data, size, 16);
  if (!input.ok()) return 0;
  std::string buffer;
  for (std::string_view piece : input.pieces()) {
    buffer.append(piece);
    for (;;) {
      SipRequest r;
      const int64_t used = ParseSipRequest(buffer, &r);
      if (used < 0) return 0;  // the connection would end here
      if (used == 0) break;
      FUZZ_CHECK(static_cast<size_t>(used) <= buffer.size());
      FUZZ_CHECK(!r.via.empty() && !r.cseq.empty());
      buffer.erase(0, static_cast<size_t>(used));
      SipAnswer answer;
      answer.body = r.body;
      for (bool rewrite : {false, true}) {
        answer.rewrite = rewrite;
        const std::string response = BuildSipResponse(r, answer);
        FUZZ_CHECK(response.rfind("SIP/2.0 200 OK\r\n", 0) == 0);
      }
      DigestMatches(r, "plimsek", "00c0ffee");
    }
    FUZZ_CHECK(buffer.size() <= kMaxRequestBytes + piece.size());
  }
  return 0;
}
