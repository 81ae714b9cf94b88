// The speed test's HTTP paths over loopback, with requests exactly as the agent writes them.
#include <gtest/gtest.h>

#include <string>

#include "testing/testserver/raw_client.h"
#include "testing/testserver/test_client.h"
#include "testserver/speed/download_sender.h"
#include "testserver/speed/speed_http_service.h"
#include "testserver/speed/speed_plans.h"
#include "testserver/speed/upload_report.h"

namespace zorvi::testserver {
namespace {

using testing::EngineGet;
using testing::Exchange;
using testing::RawClient;
using testing::RawResponse;
using testing::RunningServer;

// The string holds sizeof(kStatisticsMarker) bytes. The tests below expect that to be 8, because
// the statistics text starts at marker + 8.
const std::string kMarker(kStatisticsMarker, sizeof(kStatisticsMarker));

// Builds only the head of an upload POST, as the agent writes it, with Content-Length set to
// `length`. Callers append the body, or leave it off to test the head alone. For example,
// UploadPost("ab", 300, 3) + "abc" posts three bytes to uploadid=ab with to=300.
std::string UploadPost(std::string_view id, int to_ms, uint64_t length) {
  return "POST /plimsek/llplugin/speed/uploadtest?uploadid=" + std::string(id) +
         "&to=" + std::to_string(to_ms) +
         " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
         "User-Agent: Mozilla/4.0 (Varnaquil)\r\nHost: 127.0.0.1\r\n"
         "Content-type: text/plain\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// "resultset=" is 10 characters and the trailing newline is 1, so substr(10, size - 11) keeps just
// the id. A 27-byte body "resultset=" + 16 characters + "\n" yields the 16-character id. The
// EXPECTs record a failure but still return.
std::string CreateUpload(uint16_t port) {
  RawResponse response =
      Exchange(port, EngineGet("127.0.0.1", "/plimsek/plugin/speed/createupload"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.rfind("resultset=", 0), 0u) << response.body;
  EXPECT_EQ(response.body.back(), '\n');
  return response.body.substr(10, response.body.size() - 11);
}

// An empty id still makes a well-formed request, which lets a test check that the service answers
// it with 404.
RawResponse GetUpload(uint16_t port, std::string_view id) {
  return Exchange(
      port, EngineGet("127.0.0.1", "/plimsek/plugin/speed/getupload?uploadid=" + std::string(id)));
}

// The (ms, bytes) lines of a text report: their byte sum; -1 when malformed.
int64_t TextReportTotal(const std::string& body, size_t* lines, size_t* end) {
  if (body.rfind("len=", 0) != 0) return -1;
  size_t at = body.find('\n');
  // `at` is the first newline, so the count is the digits between "len=" and it.
  size_t count = std::stoul(body.substr(4, at - 4));
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    // Each pass moves `at` to the next newline. If there is none, the body ends before the N
    // declared lines, and the result is -1.
    size_t next = body.find('\n', at + 1);
    if (next == std::string::npos) return -1;
    std::string line = body.substr(at + 1, next - at - 1);
    size_t comma = line.find(',');
    if (comma == std::string::npos) return -1;
    // Only the number after the comma is summed; the ms part is not checked.
    total += std::stoll(line.substr(comma + 1));
    at = next;
  }
  *lines = count;
  *end = at + 1;
  return total;
}

// With no transfer limit, the head declares kOpenEndedBodyLength. After a megabyte of body the
// client sends its stop. The first 0x01 byte after the head must be the marker, which shows the
// filler never contains it. The statistics follow up to "&eof=", and then the server closes.
TEST(SpeedDataBin, StreamsFillerUntilStopThenMarkerAndStatistics) {
  ServerSettings settings;
  settings.tcp_stats = true;
  settings.xfer = 0;  // no limit: the body declares more than any test moves
  RunningServer server(settings);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(EngineGet("127.0.0.1", "/plimsek/data.bin")));
  size_t head_end = 0;
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 0, &head_end));
  std::string head = client.received().substr(0, head_end);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kOpenEndedBodyLength)), std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Type: application/octet-stream"), std::string::npos);
  // Reading a megabyte past the head first makes the stop arrive in the middle of the body.
  ASSERT_TRUE(client.ReadAtLeast(head_end + 1000000));
  ASSERT_TRUE(client.Send("**STOP**"));
  size_t marker = 0;
  ASSERT_TRUE(client.ReadUntil(kMarker, head_end, &marker));
  EXPECT_EQ(client.received().find('\x01', head_end), marker);
  size_t eof = 0;
  ASSERT_TRUE(client.ReadUntil("&eof=", marker, &eof));
  EXPECT_EQ(client.received().substr(marker + 8, 8), "&tcpmtu=");
  EXPECT_TRUE(client.ReadUntilClosed());
}

// With xfer 100000, the body is SessionByteLimit: 100000 + 262144 = 362144 bytes. HEAD must
// announce that same Content-Length, send no body, and then close.
TEST(SpeedDataBin, BodyIsTheSessionLimitAndHeadHasNone) {
  ServerSettings settings;
  settings.xfer = 100000;
  RunningServer server(settings);
  const uint64_t length = SessionByteLimit(settings);
  {
    RawClient head_client(server.port());
    ASSERT_TRUE(head_client.Send("HEAD /plimsek/data.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string buffer;
    RawResponse head;
    ASSERT_TRUE(testing::ReadResponse(head_client.fd(), &buffer, &head, 5000, true));
    EXPECT_EQ(head.status, 200);
    ASSERT_NE(head.Header("Content-Length"), nullptr);
    EXPECT_EQ(*head.Header("Content-Length"), std::to_string(length));
    EXPECT_TRUE(head_client.ReadUntilClosed());
    EXPECT_EQ(buffer + head_client.received(), "") << "a HEAD answer has no body";
  }
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(EngineGet("127.0.0.1", "/plimsek/data.bin")));
  size_t head_end = 0;
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 0, &head_end));
  EXPECT_NE(client.received().find("Content-Length: " + std::to_string(length)), std::string::npos);
  // head_end is where the blank line starts, so the body starts 4 bytes later and ends at head_end
  // + 4 + length.
  ASSERT_TRUE(client.ReadAtLeast(head_end + 4 + length));
  // Without statistics the stop ends the connection; nothing came beyond the body.
  ASSERT_TRUE(client.Send("**STOP**"));
  ASSERT_TRUE(client.ReadUntilClosed());
  EXPECT_EQ(client.received().size(), head_end + 4 + length);
}

// The POST declares 10000000 bytes but sends only 300000 and stays open. The report, fetched on a
// second connection, must already count all 300000 bytes in its lines. It must then carry
// statistics that start with "&tcpmtu=" and end with "&eof=".
TEST(SpeedHttpUpload, ReportCountsTheBodyWhileThePostIsStillOpen) {
  ServerSettings settings;
  settings.tcp_stats = true;
  RunningServer server(settings);
  std::string id = CreateUpload(server.port());
  ASSERT_EQ(id.size(), 16u);
  RawClient post(server.port());
  ASSERT_TRUE(post.Send(UploadPost(id, 300, 10000000)));
  std::string payload(300000, 'u');
  ASSERT_TRUE(post.Send(payload));
  // The agent asks for its report before it closes the upload's connection.
  RawResponse report = GetUpload(server.port(), id);
  ASSERT_EQ(report.status, 200);
  size_t lines = 0;
  size_t end = 0;
  // The failure message shows only the first 200 bytes of a report that may be long.
  EXPECT_EQ(TextReportTotal(report.body, &lines, &end), 300000) << report.body.substr(0, 200);
  EXPECT_GT(lines, 0u);
  std::string statistics = report.body.substr(end);
  EXPECT_EQ(statistics.rfind("&tcpmtu=", 0), 0u) << statistics;
  EXPECT_NE(statistics.find("&detail.uxsz="), std::string::npos);
  EXPECT_EQ(statistics.substr(statistics.size() - 5), "&eof=");
  post.Close();
}

// A complete 5000-byte body is answered "received=5000\n". A second POST to the same id is refused
// with 409 and leaves the report at 5000. Because tcp_stats is off, nothing follows the lines.
TEST(SpeedHttpUpload, AWholeBodyIsAnsweredAndASecondPostRefused) {
  RunningServer server;
  std::string id = CreateUpload(server.port());
  RawClient post(server.port());
  ASSERT_TRUE(post.Send(UploadPost(id, 300, 5000) + std::string(5000, 'u')));
  std::string buffer;
  RawResponse answer;
  ASSERT_TRUE(testing::ReadResponse(post.fd(), &buffer, &answer));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "received=5000\n");
  RawResponse again = Exchange(server.port(), UploadPost(id, 300, 10) + "0123456789");
  EXPECT_EQ(again.status, 409);
  RawResponse report = GetUpload(server.port(), id);
  size_t lines = 0;
  size_t end = 0;
  EXPECT_EQ(TextReportTotal(report.body, &lines, &end), 5000);
  EXPECT_EQ(end, report.body.size()) << "no statistics when they are not offered";
}

// With bad_upload_report set, the text report is exactly EncodeBadTextUploadReport(), whatever was
// uploaded.
TEST(SpeedHttpUpload, BadReportClaimsTwoToTheTwentiethLines) {
  ServerSettings settings;
  settings.speed.bad_upload_report = true;
  RunningServer server(settings);
  std::string id = CreateUpload(server.port());
  EXPECT_EQ(Exchange(server.port(), UploadPost(id, 300, 3) + "abc").status, 200);
  EXPECT_EQ(GetUpload(server.port(), id).body, EncodeBadTextUploadReport());
}

// Unknown and empty ids get 404. A declared length of SessionByteLimit + 1 = 263145 is refused
// with 413 from the head alone, and that id still holds its place. The second createupload then
// fills both places, so the third gets 503.
TEST(SpeedHttpUpload, RefusesUnknownIdsOversizedBodiesAndTooManyUploads) {
  ServerSettings settings;
  settings.xfer = 1000;
  settings.speed.max_uploads = 2;
  RunningServer server(settings);
  const uint16_t port = server.port();
  EXPECT_EQ(Exchange(port, UploadPost("feedfeedfeedfeed", 300, 3) + "abc").status, 404);
  EXPECT_EQ(GetUpload(port, "feedfeedfeedfeed").status, 404);
  EXPECT_EQ(GetUpload(port, "").status, 404);
  std::string id = CreateUpload(port);
  uint64_t too_long = SessionByteLimit(settings) + 1;
  RawResponse oversized = Exchange(port, UploadPost(id, 300, too_long));
  EXPECT_EQ(oversized.status, 413);
  CreateUpload(port);
  RawResponse full = Exchange(port, EngineGet("127.0.0.1", "/plimsek/plugin/speed/createupload"));
  EXPECT_EQ(full.status, 503);
  // Only the agent's own paths are uploads: the "plugin" spelling of the upload is not one.
  RawResponse other = Exchange(port, "POST /plimsek/plugin/speed/uploadtest?uploadid=" + id +
                                         " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
  // The "plugin" spelling of the upload path is answered 405, not taken as an upload.
  EXPECT_EQ(other.status, 405);
}

}  // namespace
}  // namespace zorvi::testserver
