// HttpParseResponse fed in pieces. Input layout: byte 0 bit 2 selects whole-body mode, byte 0
// % 4 = number of cut bytes that follow, each one the length of the next piece; the remaining
// bytes are the last piece.
//
// Invariants: the same bytes give the same outcome (status, flags, location, lengths, cookie,
// delivered body) whole and in pieces; the status is never negative; the location and the
// header line stay within their bounds; whole-body mode calls the body callback at most once,
// only for a 2xx status, with exactly Content-Length bytes followed by a zero byte; streaming
// mode never delivers past a known Content-Length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cut_input.h"
#include "engine/net/cookie_jar.h"
#include "engine/net/http_response.h"
#include "fuzz_check.h"

using zorvi::engine::CookieJar;
using zorvi::engine::HttpParseResponse;
using zorvi::engine::HttpResponse;
using zorvi::engine::HttpResponseInit;

namespace {

struct Outcome {
  int status = 0;
  uint32_t flags = 0;
  int octet = 0;
  std::string location;
  int32_t content_length = 0;
  std::string body;
  int calls = 0;
  std::string cookie;
  bool operator==(const Outcome&) const = default;
};

Outcome Parse(const std::vector<std::string_view>& pieces, bool whole_body) {
  CookieJar jar;
  Outcome o;
  HttpResponse r;
  HttpResponseInit(&r, "fuzz.test", whole_body, 0);
  r.cookies = &jar;
  r.body_callback = [&o, whole_body](const char* data, int length, void*, HttpResponse* resp) {
    FUZZ_CHECK(length >= 0);
    if (whole_body) {
      FUZZ_CHECK(o.calls == 0);
      FUZZ_CHECK(resp->status >= 200 && resp->status <= 299);
      FUZZ_CHECK(length == resp->content_length);
      FUZZ_CHECK(data[length] == '\0');
    }
    o.body.append(data, static_cast<size_t>(length));
    ++o.calls;
    return 0;
  };
  for (std::string_view piece : pieces) {
    HttpParseResponse(&r, piece.data(), piece.size());
    FUZZ_CHECK(r.line.size() <= zorvi::engine::kHttpLineCapacity);
    FUZZ_CHECK(r.status >= 0);
  }
  FUZZ_CHECK(r.location.size() <= zorvi::engine::kHttpLineCapacity);
  if (!whole_body && r.content_length > 0) FUZZ_CHECK(r.body_received <= r.content_length);
  o.status = r.status;
  o.flags = r.flags;
  o.octet = r.octet;
  o.location = r.location;
  o.content_length = r.content_length;
  o.cookie = jar.Lookup("fuzz.test").value_or("");
  if (!whole_body) o.calls = o.calls > 0 ? 1 : 0;  // the count follows the split
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CutInput input(data, size, 4);
  if (!input.ok()) return 0;
  const bool whole_body = (data[0] & 4) != 0;

  const Outcome whole = Parse({input.text()}, whole_body);
  const Outcome split = Parse(input.pieces(), whole_body);
  FUZZ_CHECK(whole == split);
  return 0;
}
