/*
 * Checks the head parser, body framing, target splitting and keep-alive decision with table-driven
 * cases. Each HeadCase runs twice, fed whole and fed byte by byte, and must give the same state,
 * status, method, target and header count both ways. SmallLimits keeps the limits low enough for
 * the limit cases to reach them with short inputs. The remaining tests cover unconsumed trailing
 * bytes, refusal at the first byte, started(), endless empty lines and version numbers.
 */
#include "testserver/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::testserver {
namespace {

// Method, target and header count are compared only for kComplete cases, and error_status only for
// kError cases, so other cases leave them empty or zero.
struct HeadCase {
  const char* name;
  std::string input;
  HeadParser::State state;
  int error_status;
  std::string method;
  std::string target;
  size_t header_count;
};

// Four header lines and the empty line that ends the head, so cases built with it expect a header
// count of 4.
const std::string kEngineHeaders =
    "Accept: */*\r\nAccept-Language: en-us\r\nUser-Agent: Mozilla/4.0 (Varnaquil)\r\n"
    "Host: 127.0.0.1\r\n\r\n";

HeadLimits SmallLimits() {
  return HeadLimits{200, 120, 4};
}

std::vector<HeadCase> HeadCases() {
  using S = HeadParser::State;
  // In the log upload cases the request line ends only at the first line end after " HTTP/1.1", so
  // blanks, tabs, lone LFs and even a CRLF stay in the target; "\n\n" is not the CRLF empty line
  // that refuses a version-less line. The garbage cases fail on a first byte that is not a token
  // character. method_too_long fails on its method length well before the line limit, and
  // version_0_9 gets 505 because only major version 1 is accepted.
  return {
      {"engine_config_request", "GET /plimsek/PlimsekServer/pkz HTTP/1.1\r\n" + kEngineHeaders,
       S::kComplete, 0, "GET", "/plimsek/PlimsekServer/pkz", 4},
      {"proxy_absolute_form",
       "GET http://127.0.0.1/plimsek/PlimsekServer/ticket/ra HTTP/1.1\r\n" + kEngineHeaders,
       S::kComplete, 0, "GET", "http://127.0.0.1/plimsek/PlimsekServer/ticket/ra", 4},
      {"log_upload_with_blanks",
       "GET /plimsek/zorvilog?Skt=3>%%010100051001020060x.js failed to resolve (404). Click "
       "HTTP/1.1\r\nHost: a\r\n\r\n",
       S::kComplete, 0, "GET",
       "/plimsek/zorvilog?Skt=3>%%010100051001020060x.js failed to resolve (404). Click", 1},
      {"log_upload_with_line_breaks",
       "GET /plimsek/zorvilog?a\nb\tc\r\nd\n\ne HTTP/1.1\r\nHost: a\r\n\r\n", S::kComplete, 0,
       "GET", "/plimsek/zorvilog?a\nb\tc\r\nd\n\ne", 1},
      {"leading_empty_lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", S::kComplete, 0, "GET", "/", 0},
      {"bare_line_feeds", "POST /x HTTP/1.0\nContent-Length: 0\n\n", S::kComplete, 0, "POST", "/x",
       1},
      {"extra_blanks_around_target", "GET   /two   HTTP/1.1\r\n\r\n", S::kComplete, 0, "GET",
       "/two", 0},
      {"header_value_trimmed", "GET / HTTP/1.1\r\nX-A:   v  \r\n\r\n", S::kComplete, 0, "GET", "/",
       1},
      {"incomplete_head", "GET / HTTP/1.1\r\nHost: a\r\n", S::kNeedMore, 0, "", "", 0},
      {"incomplete_request_line", "GET /plim", S::kNeedMore, 0, "", "", 0},
      {"tls_hello_garbage", std::string("\x16\x03\x01\x02\x00\x01", 6), S::kError, 400, "", "", 0},
      {"binary_garbage", std::string("\x00\xff\xfe", 3), S::kError, 400, "", "", 0},
      {"starts_with_blank", " GET / HTTP/1.1\r\n\r\n", S::kError, 400, "", "", 0},
      {"no_version_then_blank_line", "GET /foo\r\nHost: a\r\n\r\n", S::kError, 400, "", "", 0},
      {"empty_target", "GET HTTP/1.1\r\n\r\n", S::kError, 400, "", "", 0},
      {"version_2", "GET / HTTP/2.0\r\n\r\n", S::kError, 505, "", "", 0},
      {"version_0_9", "GET / HTTP/0.9\r\n\r\n", S::kError, 505, "", "", 0},
      {"nul_in_target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), S::kError, 400, "", "", 0},
      {"method_too_long", std::string(40, 'G') + " / HTTP/1.1\r\n\r\n", S::kError, 400, "", "", 0},
      {"request_line_too_long", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", S::kError,
       414, "", "", 0},
      {"folded_header", "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", S::kError, 400, "", "", 0},
      {"header_without_colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", S::kError, 400, "", "", 0},
      {"blank_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", S::kError, 400, "", "", 0},
      {"empty_header_name", "GET / HTTP/1.1\r\n: a\r\n\r\n", S::kError, 400, "", "", 0},
      {"cr_inside_header_value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", S::kError, 400, "", "", 0},
      {"too_many_headers", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n",
       S::kError, 431, "", "", 0},
      {"header_section_too_large", "GET / HTTP/1.1\r\nX-Big: " + std::string(200, 'x') + "\r\n\r\n",
       S::kError, 431, "", "", 0},
  };
}

class HeadParserTest : public ::testing::TestWithParam<HeadCase> {};

void ExpectOutcome(const HeadParser& parser, const HeadCase& c) {
  // ASSERT stops on a wrong state, since the later fields mean nothing then; the parser's error
  // text is printed to show why.
  ASSERT_EQ(parser.state(), c.state) << parser.error();
  if (c.state == HeadParser::State::kError) {
    EXPECT_EQ(parser.error_status(), c.error_status) << parser.error();
    EXPECT_FALSE(parser.error().empty());
  }
  if (c.state == HeadParser::State::kComplete) {
    EXPECT_EQ(parser.head().method, c.method);
    EXPECT_EQ(parser.head().target, c.target);
    EXPECT_EQ(parser.head().headers.size(), c.header_count);
  }
}

TEST_P(HeadParserTest, WholeInput) {
  const HeadCase& c = GetParam();
  HeadParser parser(SmallLimits());
  // Complete cases hold nothing but the head, so every byte must be used.
  size_t used = parser.Feed(c.input);
  ExpectOutcome(parser, c);
  if (c.state == HeadParser::State::kComplete) {
    EXPECT_EQ(used, c.input.size());
  }
}

TEST_P(HeadParserTest, ByteByByteGivesTheSameOutcome) {
  const HeadCase& c = GetParam();
  HeadParser parser(SmallLimits());
  for (char byte : c.input) {
    // Feeding stops once the parser leaves kNeedMore, as a finished or failed parser takes nothing
    // more.
    if (parser.state() != HeadParser::State::kNeedMore) break;
    // Each single byte is consumed, including the one that completes or fails the head, because
    // Feed counts a byte before handling it.
    EXPECT_EQ(parser.Feed(std::string_view(&byte, 1)), 1u);
  }
  ExpectOutcome(parser, c);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadParserTest, ::testing::ValuesIn(HeadCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(HeadParser, LeavesTheBodyAndPipelinedBytesUnconsumed) {
  std::string head = "POST /r HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  std::string input = head + "abcGET / HTTP/1.1\r\n\r\n";
  HeadParser parser;
  // The head ends at its empty line, so the three body bytes and the pipelined request stay with
  // the caller.
  EXPECT_EQ(parser.Feed(input), head.size());
  EXPECT_EQ(parser.state(), HeadParser::State::kComplete);
  EXPECT_EQ(parser.Feed("more"), 0u);  // a finished parser takes nothing
  // Both lookups differ in case from the stored "Content-Length", so the test expects FindHeader
  // to ignore case.
  ASSERT_NE(FindHeader(parser.head().headers, "content-length"), nullptr);
  EXPECT_EQ(*FindHeader(parser.head().headers, "CONTENT-LENGTH"), "3");
}

TEST(HeadParser, GarbageIsRefusedAtItsFirstByte) {
  HeadParser parser;
  // The first byte is not a token character, so only that byte is consumed.
  EXPECT_EQ(parser.Feed(std::string("\x01rest of garbage", 16)), 1u);
  EXPECT_EQ(parser.state(), HeadParser::State::kError);
}

TEST(HeadParser, StartedOnlyAfterTheFirstRequestByte) {
  HeadParser parser;
  // Leading empty lines do not start a request; the first method byte does.
  parser.Feed("\r\n");
  EXPECT_FALSE(parser.started());
  parser.Feed("G");
  EXPECT_TRUE(parser.started());
}

TEST(HeadParser, EndlessEmptyLinesAreRefused) {
  HeadParser parser(SmallLimits());
  // 300 line feeds exceed the 200 allowed by SmallLimits, so the parser fails at the 201st.
  parser.Feed(std::string(300, '\n'));
  EXPECT_EQ(parser.state(), HeadParser::State::kError);
  EXPECT_EQ(parser.error_status(), 400);
}

TEST(HeadParser, VersionNumbersAreRead) {
  HeadParser parser;
  parser.Feed("GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(parser.state(), HeadParser::State::kComplete);
  EXPECT_EQ(parser.head().version_major, 1);
  EXPECT_EQ(parser.head().version_minor, 0);
}

struct FramingCase {
  const char* name;
  std::string method;
  HeaderList headers;
  int error_status;
  uint64_t length;
};

class BodyFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(BodyFramingTest, Decides) {
  const FramingCase& c = GetParam();
  RequestHead head;
  head.method = c.method;
  head.headers = c.headers;
  // A body limit of 1000 makes 1000 the largest accepted length and 1001 a 413.
  BodyFraming framing = DecideBodyFraming(head, 1000);
  EXPECT_EQ(framing.error_status, c.error_status) << framing.error;
  // The length is only meaningful when no error was set.
  if (c.error_status == 0) {
    EXPECT_EQ(framing.length, c.length);
  }
}

// "-1" and "12a" are not all digits and give 400; twenty 9s exceed 19 characters and give 413
// without parsing.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyFramingTest,
    ::testing::Values(
        FramingCase{"get_without_length", "GET", {}, 0, 0},
        FramingCase{"post_with_length", "POST", {{"Content-Length", "12"}}, 0, 12},
        FramingCase{"post_with_zero", "POST", {{"content-length", "0"}}, 0, 0},
        FramingCase{"post_without_length", "POST", {}, 411, 0},
        FramingCase{
            "equal_duplicates", "POST", {{"Content-Length", "5"}, {"Content-Length", "5"}}, 0, 5},
        FramingCase{"conflicting_duplicates",
                    "POST",
                    {{"Content-Length", "5"}, {"Content-Length", "6"}},
                    400,
                    0},
        FramingCase{"not_a_number", "POST", {{"Content-Length", "12a"}}, 400, 0},
        FramingCase{"negative", "POST", {{"Content-Length", "-1"}}, 400, 0},
        FramingCase{"empty", "POST", {{"Content-Length", ""}}, 400, 0},
        FramingCase{"over_the_limit", "POST", {{"Content-Length", "1001"}}, 413, 0},
        FramingCase{"at_the_limit", "POST", {{"Content-Length", "1000"}}, 0, 1000},
        FramingCase{"twenty_digits", "POST", {{"Content-Length", "99999999999999999999"}}, 413, 0},
        FramingCase{"chunked", "POST", {{"Transfer-Encoding", "chunked"}}, 501, 0}),
    [](const auto& test) { return std::string(test.param.name); });

struct TargetCase {
  const char* name;
  std::string target;
  bool ok;
  std::string path;
  std::string query;
  bool absolute;
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, Splits) {
  const TargetCase& c = GetParam();
  ParsedTarget parsed;
  ASSERT_EQ(ParseTarget(c.target, &parsed), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(parsed.path, c.path);
  EXPECT_EQ(parsed.query, c.query);
  EXPECT_EQ(parsed.absolute_form, c.absolute);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetTest,
    ::testing::Values(TargetCase{"origin", "/plimsek/PlimsekServer/pkz", true,
                                 "/plimsek/PlimsekServer/pkz", "", false},
                      TargetCase{"origin_query", "/a?b=1&c", true, "/a", "b=1&c", false},
                      TargetCase{"second_question_mark_stays", "/a?b?c", true, "/a", "b?c", false},
                      TargetCase{"raw_log_text", "/plimsek/zorvilog?Skt=1>%% x y", true,
                                 "/plimsek/zorvilog", "Skt=1>%% x y", false},
                      TargetCase{"absolute", "http://127.0.0.1/plimsek/PlimsekServer/pkz", true,
                                 "/plimsek/PlimsekServer/pkz", "", true},
                      TargetCase{"absolute_port_query", "HTTP://host:8080/p?q=1", true, "/p", "q=1",
                                 true},
                      TargetCase{"absolute_no_path", "http://host", true, "/", "", true},
                      TargetCase{"absolute_query_only", "http://host?x", true, "/", "x", true},
                      TargetCase{"asterisk", "*", true, "*", "", false},
                      TargetCase{"other_scheme", "ftp://host/p", false, "", "", false},
                      TargetCase{"no_host", "http:///p", false, "", "", false},
                      TargetCase{"relative", "plimsek/x", false, "", "", false},
                      TargetCase{"empty", "", false, "", "", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(KeepAlive, FollowsVersionAndConnectionHeader) {
  RequestHead head;
  // A head with no headers, at its default version, is expected to keep the connection. A close
  // token then ends it even alongside keep-alive, and under HTTP/1.0 only an explicit keep-alive
  // keeps it.
  EXPECT_TRUE(WantsKeepAlive(head));
  head.headers = {{"Connection", "Keep-Alive, Close"}};
  EXPECT_FALSE(WantsKeepAlive(head));
  head.version_minor = 0;
  head.headers = {};
  EXPECT_FALSE(WantsKeepAlive(head));
  head.headers = {{"connection", "keep-alive"}};
  EXPECT_TRUE(WantsKeepAlive(head));
}

}  // namespace
}  // namespace zorvi::testserver
