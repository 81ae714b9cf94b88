/*
 * Runs a table of response texts through the parser in one piece, in every two- and three-way
 * split and byte by byte, and compares an Outcome each time. It then checks single behaviours
 * directly: streamed pieces, the once-only whole body with its terminating zero, data times and
 * the status log line, reset before a redirect, and the result log line. Parse builds a fresh
 * response with its own cookie jar for every run, so no run shares state with another.
 */
#include "engine/net/http_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "engine/net/cookie_jar.h"
#include "testing/fake_clock.h"
#include "testing/http/http_test_support.h"

namespace zorvi::engine {
namespace {

// What a parse leaves behind; the same bytes must give the same outcome in any split.
struct Outcome {
  int status = 0;
  uint32_t flags = 0;
  int octet = 0;
  std::string location;
  int32_t content_length = 0;
  std::string body;  // everything handed to the callback, in order
  int calls = 0;
  // The uid stored in this run's jar for server.test, "" when none.
  std::string cookie;
  // Every byte fed, headers and bytes past the body included.
  int64_t total = 0;

  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print both outcomes in full.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{status " << o.status << ", flags " << o.flags << ", octet " << o.octet
            << ", location '" << o.location << "', length " << o.content_length << ", body '"
            << o.body << "', calls " << o.calls << ", cookie '" << o.cookie << "', total "
            << o.total << "}";
}

// cuts are ascending offsets into bytes; each piece runs from one cut to the next and the last
// from the final cut to the end, so a cut at 0 or at the end feeds an empty piece.
Outcome Parse(const std::string& bytes, bool whole_body, const std::vector<size_t>& cuts,
              bool count_calls) {
  // A jar per run keeps a cookie from one case or split out of the next.
  CookieJar jar;
  Outcome o;
  HttpResponse r;
  HttpResponseInit(&r, "server.test", whole_body, 0);
  r.cookies = &jar;
  r.body_callback = [&o](const char* data, int length, void*, HttpResponse*) {
    o.body.append(data, static_cast<size_t>(length));
    ++o.calls;
    return 0;
  };
  size_t at = 0;
  for (size_t cut : cuts) {
    HttpParseResponse(&r, bytes.data() + at, cut - at);
    at = cut;
  }
  HttpParseResponse(&r, bytes.data() + at, bytes.size() - at);
  o.status = r.status;
  o.flags = r.flags;
  o.octet = r.octet;
  o.location = r.location;
  o.content_length = r.content_length;
  o.cookie = jar.Lookup("server.test").value_or("");
  o.total = r.total_received;
  // In whole-body mode the call count must be exactly 1 or 0 in every split; in streaming mode
  // only whether any call happened is compared.
  if (!count_calls) o.calls = o.calls > 0 ? 1 : 0;  // streaming: the number depends on the split
  return o;
}

struct ParserCase {
  const char* name;
  std::string bytes;
  bool whole_body;
  Outcome expected;
};

// Short names for the expected flag sets; kWhole goes into every whole-body case because
// HttpResponseInit sets that bit.
constexpr uint32_t kHead = kHttpHeadersComplete;
constexpr uint32_t kDone = kHttpHeadersComplete | kHttpResponseComplete;
constexpr uint32_t kWhole = kHttpWholeBody;

std::vector<ParserCase> Cases() {
  // 600 bytes, more than the 517-byte line buffer holds: the kept line is "Location: " (10 bytes)
  // plus 507 'a's, so the location is 507 'a's.
  const std::string long_value(600, 'a');
  // Traced expectations: in "length 0 completes" the cookie after the length line is still stored,
  // since completion waits for the empty line. A length of 2000000000 is kept but never completes.
  // "headers never end" sets the length yet reads no body. In the garbage case the empty line
  // after the second line ends the headers with status 0.
  std::vector<ParserCase> cases = {
      {"200 whole body",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
       true,
       {200, kDone | kWhole, 0, "", 5, "hello", 1, "", 0}},
      {"bytes past the length are not delivered",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       true,
       {200, kDone | kWhole, 0, "", 3, "abc", 1, "", 0}},
      {"404 whole body: no callback",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       true,
       {404, kDone | kWhole, 0, "", 9, "", 0, "", 0}},
      {"404 streaming: callback",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       false,
       {404, kDone, 0, "", 9, "not found", 1, "", 0}},
      {"streaming stops at the length",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n0123456789",
       false,
       {200, kDone, 0, "", 4, "0123", 1, "", 0}},
      {"no length, whole body: body not read",
       "HTTP/1.1 200 OK\r\n\r\nbody",
       true,
       {200, kHead | kWhole, 0, "", 0, "", 0, "", 0}},
      {"no length, streaming: body goes on",
       "HTTP/1.1 200 OK\r\n\r\nbody",
       false,
       {200, kHead, 0, "", 0, "body", 1, "", 0}},
      {"length 0 completes at the end of the headers",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSet-Cookie: uid=late\r\n\r\nextra",
       true,
       {200, kDone | kWhole, 0, "", 0, "", 0, "late", 0}},
      {"length 0 streaming",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nextra",
       false,
       {200, kDone, 0, "", 0, "", 0, "", 0}},
      {"cookie with attributes",
       "HTTP/1.1 200 OK\r\nSet-Cookie: uid=abc123; path=/; expires=Wed, 01 Jan 2031\r\n"
       "Content-Length: 2\r\n\r\nok",
       true,
       {200, kDone | kWhole, 0, "", 2, "ok", 1, "abc123", 0}},
      {"cookie header in any case, blanks skipped, value ends at a blank",
       "HTTP/1.1 200 OK\r\nset-cookie:    sess=1 uid=x9 more\r\n\r\n",
       true,
       {200, kHead | kWhole, 0, "", 0, "", 0, "x9", 0}},
      {"cookie without uid is ignored",
       "HTTP/1.1 200 OK\r\nSet-Cookie: id=7\r\n\r\n",
       true,
       {200, kHead | kWhole, 0, "", 0, "", 0, "", 0}},
      {"octet-stream",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n",
       false,
       {200, kHead, 1, "", 0, "", 0, "", 0}},
      {"location on a 302",
       "HTTP/1.1 302 Found\r\nLocation:   HTTP://other.test/x\r\n\r\n",
       true,
       {302, kHead | kWhole, 0, "/other.test/x", 0, "", 0, "", 0}},
      {"location kept as it is without http:",
       "HTTP/1.1 301 Moved\r\nLocation: /here/page\r\n\r\n",
       true,
       {301, kHead | kWhole, 0, "/here/page", 0, "", 0, "", 0}},
      {"location ignored on a 200",
       "HTTP/1.1 200 OK\r\nLocation: /x\r\n\r\n",
       true,
       {200, kHead | kWhole, 0, "", 0, "", 0, "", 0}},
      {"location before any status is ignored",
       "Location: /x\r\nHTTP/1.1 302 Found\r\n\r\n",
       true,
       {302, kHead | kWhole, 0, "", 0, "", 0, "", 0}},
      {"a long header line is cut at 517 bytes",
       "HTTP/1.1 307 Temp\r\nLocation: " + long_value + "\r\n\r\n",
       true,
       {307, kHead | kWhole, 0, std::string(517 - 10, 'a'), 0, "", 0, "", 0}},
      {"bare line feeds and odd blanks",
       "http/1.0    204  No Content\nContent-Length:   3\n\nabc",
       true,
       {204, kDone | kWhole, 0, "", 3, "abc", 1, "", 0}},
      {"status that is not a number",
       "HTTP/1.1 abc\r\n\r\n",
       true,
       {0, kHead | kWhole, 0, "", 0, "", 0, "", 0}},
      {"negative length is ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nxyz",
       true,
       {200, kHead | kWhole, 0, "", 0, "", 0, "", 0}},
      {"unreadable length is ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\nxyz",
       true,
       {200, kHead | kWhole, 0, "", 0, "", 0, "", 0}},
      {"length above the whole-body limit is not read",
       "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\nxyz",
       true,
       {200, kHead | kWhole, 0, "", 2000000000, "", 0, "", 0}},
      {"garbage",
       std::string("\x00\xff garbage\r\n\x01\n\nrest", 19),
       true,
       {0, kHead | kWhole, 0, "", 0, "", 0, "", 0}},
      {"headers never end",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nabc",
       true,
       {200, kWhole, 0, "", 3, "", 0, "", 0}},
  };
  for (ParserCase& c : cases) {
    // total_received counts every byte fed, so each case expects its full size, bytes never
    // delivered included.
    c.expected.total = static_cast<int64_t>(c.bytes.size());
  }
  return cases;
}

class HttpResponseParserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LogInit(1 << 20), 0); }
};

// c.whole_body doubles as count_calls, so whole-body cases check the exact call count.
TEST_F(HttpResponseParserTest, GoldensInOnePiece) {
  for (const ParserCase& c : Cases()) {
    EXPECT_EQ(Parse(c.bytes, c.whole_body, {}, c.whole_body), c.expected) << c.name;
  }
}

TEST_F(HttpResponseParserTest, GoldensInEveryTwoWaySplit) {
  for (const ParserCase& c : Cases()) {
    // cut runs through 0 and the size as well, so an empty first or last piece is tried.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      ASSERT_EQ(Parse(c.bytes, c.whole_body, {cut}, c.whole_body), c.expected)
          << c.name << " cut at " << cut;
    }
  }
}

TEST_F(HttpResponseParserTest, GoldensInEveryThreeWaySplitAndByteByByte) {
  for (const ParserCase& c : Cases()) {
    if (c.bytes.size() > 120) continue;  // quadratic; the long-line case has its two-way run
    for (size_t a = 0; a <= c.bytes.size(); ++a) {
      // b starts at a, so an empty middle piece is tried too.
      for (size_t b = a; b <= c.bytes.size(); ++b) {
        ASSERT_EQ(Parse(c.bytes, c.whole_body, {a, b}, c.whole_body), c.expected)
            << c.name << " cuts at " << a << ", " << b;
      }
    }
    std::vector<size_t> every;
    // Cuts at every offset from 1 to size - 1 feed exactly one byte per call.
    for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(Parse(c.bytes, c.whole_body, every, c.whole_body), c.expected) << c.name;
  }
}

TEST_F(HttpResponseParserTest, StreamingHandsOutEachPieceAsItArrives) {
  std::vector<std::string> pieces;
  HttpResponse r;
  HttpResponseInit(&r, "server.test", false, 0);
  r.body_callback = [&](const char* d, int n, void*, HttpResponse* resp) {
    EXPECT_EQ(resp, &r);
    pieces.emplace_back(d, static_cast<size_t>(n));
    return 0;
  };
  // The first piece already holds 2 body bytes of the 6; "cd" brings 4, and of "efgh" only the 2
  // missing bytes "ef" are handed out.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab";
  HttpParseResponse(&r, head.data(), head.size());
  HttpParseResponse(&r, "cd", 2);
  HttpParseResponse(&r, "efgh", 4);
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "cd", "ef"}));
  EXPECT_EQ(r.body_received, 6);
  EXPECT_TRUE(r.complete());
}

TEST_F(HttpResponseParserTest, WholeBodyIsHandedOutOnceWithATerminatingZero) {
  HttpResponse r;
  HttpResponseInit(&r, "server.test", true, 0);
  int calls = 0;
  r.user = &calls;
  r.body_callback = [](const char* d, int n, void* user, HttpResponse*) {
    ++*static_cast<int*>(user);
    EXPECT_EQ(std::string(d, static_cast<size_t>(n)), "a=1\nb=2");
    // The byte after the body is zero because the body is handed out from a std::string.
    EXPECT_EQ(d[n], '\0');
    return 0;
  };
  const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\na=1\nb=2";
  HttpParseResponse(&r, bytes.data(), bytes.size());
  // Bytes after completion are ignored, so the callback runs once.
  HttpParseResponse(&r, "more", 4);
  EXPECT_EQ(calls, 1);
  // The buffer was released once the body was handed out.
  EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpResponseParserTest, NotesDataTimesAndLogsTheStatus) {
  zorvi::testing::ScopedFakeClock clock(5000);
  HttpResponse r;
  HttpResponseInit(&r, "server.test", true, 0);
  EXPECT_EQ(r.start_time, 5000u);
  EXPECT_EQ(r.timeout_ms, kHttpDefaultTimeoutMs);
  clock->Advance(10);
  // The first piece at 5010 sets both times, the empty line at 5025 moves only last_data_time, and
  // 22 + 2 bytes make the total 24.
  HttpParseResponse(&r, "HTTP/1.1 201 Created\r\n", 22);
  clock->Advance(15);
  HttpParseResponse(&r, "\r\n", 2);
  EXPECT_EQ(r.first_data_time, 5010u);
  EXPECT_EQ(r.last_data_time, 5025u);
  EXPECT_EQ(r.total_received, 24);
  EXPECT_NE(testing::EngineLogText().find("Result Code = 201\n"), std::string::npos);
}

TEST_F(HttpResponseParserTest, ResetKeepsModeStartAndRedirects) {
  HttpResponse r;
  HttpResponseInit(&r, "server.test", true, 1234);
  r.redirects = 2;
  // Length 9 with a single body byte leaves a partly gathered body that the reset must drop.
  const std::string bytes = "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 9\r\n\r\n1";
  HttpParseResponse(&r, bytes.data(), bytes.size());
  const uint32_t start = r.start_time;
  HttpResponseReset(&r);
  EXPECT_EQ(r.flags, kHttpWholeBody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.location, "");
  EXPECT_EQ(r.content_length, 0);
  EXPECT_EQ(r.total_received, 0);
  EXPECT_EQ(r.redirects, 2);
  EXPECT_EQ(r.start_time, start);
  EXPECT_EQ(r.timeout_ms, 1234);
}

TEST_F(HttpResponseParserTest, LogHttpResultMarksNoResponse) {
  LogHttpResult("Failed to get server config.", 0);
  LogHttpResult("Failed to get server ticket.", 503);
  const std::string log = testing::EngineLogText();
  // Code 0 adds the no-response mark; 503 ends with the plain period.
  EXPECT_NE(
      log.find("Failed to get server config. Result Code: 0. ** No response from server **\n"),
      std::string::npos);
  EXPECT_NE(log.find("Failed to get server ticket. Result Code: 503.\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::engine
