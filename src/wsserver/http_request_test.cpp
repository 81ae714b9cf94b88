/*
 * Tests the HTTP half of a session: the accept value for RFC 6455's sample key, the exact 101
 * text, ScanRequest's verdict on complete, partial and malformed requests, and the matching rules
 * of GetHeader and IsUpgradeRequest.
 */
#include "wsserver/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::wsserver {
namespace {

TEST(WebSocketAcceptTest, AnswersTheRfc6455SampleKey) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The request has no Connection header; the response depends on the key alone.
TEST(HandshakeResponseTest, IsExactlyTheFourLinesOfThe101) {
  std::vector<std::string> lines = {"GET / HTTP/1.1", "Upgrade: websocket",
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  EXPECT_EQ(HandshakeResponse(lines),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

struct ScanCase {
  const char* name;
  std::string buffered;
  RequestVerdict verdict;
  const char* method;
};

// The method stays empty whenever no end is found or the request line does not split into three
// parts. "a NUL hides the end" passes its length, 19, so the NUL stays in the string. "blank lines
// before the request line" finds the end at offset 0 and so has no lines, although a whole request
// follows.
const ScanCase kScanCases[] = {
    {"get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", RequestVerdict::kGet, "GET"},
    {"post", "POST /form HTTP/1.1\r\n\r\n", RequestVerdict::kPost, "POST"},
    {"bytes after the end are not part of it", "GET / HTTP/1.1\r\n\r\nxyz", RequestVerdict::kGet,
     "GET"},
    {"lower-case method", "get / HTTP/1.1\r\n\r\n", RequestVerdict::kClose, "get"},
    {"other method", "PUT / HTTP/1.1\r\n\r\n", RequestVerdict::kClose, "PUT"},
    {"two parts", "GET /\r\n\r\n", RequestVerdict::kClose, ""},
    {"four parts", "GET / HTTP/1.1 x\r\n\r\n", RequestVerdict::kClose, ""},
    {"no end yet", "GET / HTTP/1.1\r\nHost: x\r\n", RequestVerdict::kIncomplete, ""},
    {"bare line ends", "\n\n\r\n", RequestVerdict::kIncomplete, ""},
    {"nothing but the end", "\r\n\r\n", RequestVerdict::kIncomplete, ""},
    {"a NUL hides the end", std::string("GET / HTTP/1.1\0\r\n\r\n", 19),
     RequestVerdict::kIncomplete, ""},
    {"blank lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
     RequestVerdict::kIncomplete, ""},
};

TEST(ScanRequestTest, Table) {
  for (const auto& c : kScanCases) {
    // A fresh request per case, so no method from an earlier case is left behind.
    HttpRequest request;
    EXPECT_EQ(ScanRequest(c.buffered, &request), c.verdict) << c.name;
    EXPECT_EQ(request.method, c.method) << c.name;
  }
}

TEST(ScanRequestTest, KeepsLinesAndRequestLineParts) {
  HttpRequest request;
  ASSERT_EQ(ScanRequest("GET /chat HTTP/1.1\r\nHost: a\r\n\r\nnext", &request),
            RequestVerdict::kGet);
  // Neither empty pieces nor the "next" bytes after the blank line are kept.
  EXPECT_EQ(request.lines, (std::vector<std::string>{"GET /chat HTTP/1.1", "Host: a"}));
  EXPECT_EQ(request.path, "/chat");
  EXPECT_EQ(request.version, "HTTP/1.1");
}

// In "X-Origin: Origin: evil", the text "Origin: " is found at offset 2, but the value starts at
// offset 8, its own length, which gives ": Origin: evil". For "Empty: ", the value is "" and
// lower-casing is skipped.
TEST(GetHeaderTest, Table) {
  const std::vector<std::string> lines = {
      "GET / HTTP/1.1",           "Upgrade: WebSocket",     "upgrade: other",
      "Sec-WebSocket-Key: AbC==", "X-Origin: Origin: evil", "Empty: "};
  struct {
    const char* name;
    bool lower;
    const char* value;
  } cases[] = {
      {"Upgrade", true, "websocket"},  // value lower-cased on request
      {"Upgrade", false, "WebSocket"},
      {"Sec-WebSocket-Key", false, "AbC=="},
      {"upgrade", true, "other"},  // names match case-sensitively
      {"UPGRADE", true, ""},
      {"Missing", false, ""},
      {"Empty", true, ""},
      // A name found inside a line takes the value from the name's length on.
      {"Origin", false, ": Origin: evil"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHeader(lines, c.name, c.lower), c.value) << c.name;
}

TEST(IsUpgradeRequestTest, NeedsTheExactHeaderNameAndValue) {
  EXPECT_TRUE(IsUpgradeRequest({"GET / HTTP/1.1", "Upgrade: WebSocket"}));
  EXPECT_TRUE(IsUpgradeRequest({"GET / HTTP/1.1", "Upgrade: websocket"}));
  EXPECT_FALSE(IsUpgradeRequest({"GET / HTTP/1.1", "upgrade: websocket"}));
  // Without a blank after the colon the header is not found, and the whole value must equal
  // "websocket", so a list with h2c fails.
  EXPECT_FALSE(IsUpgradeRequest({"GET / HTTP/1.1", "Upgrade:websocket"}));
  EXPECT_FALSE(IsUpgradeRequest({"GET / HTTP/1.1", "Upgrade: websocket, h2c"}));
  EXPECT_FALSE(IsUpgradeRequest({"GET / HTTP/1.1"}));
}

}  // namespace
}  // namespace zorvi::wsserver
