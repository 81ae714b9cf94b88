/*
 * Serves the HTTP side of speed tests: a download route streaming filler through RunDownload, and
 * an upload handshake in three requests. A client first creates an upload id, then posts its body
 * under that id, then fetches a report for it. Ids live in uploads_, bounded by max_uploads and
 * kept kUploadKeep after their last activity; the POST takes the connection over and feeds
 * ReceiveUploadBody, and the GET waits up to kSettleWait for that upload to settle before encoding
 * its timeline, plus TCP statistics when tcp_stats is on. Stream routes take the socket over, so
 * they write their own heads and record their own log entries.
 */
#include "testserver/speed/speed_http_service.h"

#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "base/decimal.h"
#include "testserver/speed/download_sender.h"
#include "testserver/speed/speed_plans.h"
#include "testserver/speed/transfer_statistics.h"
#include "testserver/speed/upload_receiver.h"
#include "testserver/speed/upload_report.h"

namespace zorvi::testserver {
namespace {

// Kept after its last activity so that a slow agent can still fetch its report.
constexpr std::chrono::milliseconds kUploadKeep{60000};
// A report waits this long at most for its upload to settle.
constexpr std::chrono::milliseconds kSettleWait{2000};
// Bounds for draining a refused upload's body, handed to DrainBeforeClose in this order.
constexpr size_t kRefusalDrainBytes = size_t{1024} * 1024;
constexpr int kRefusalDrainMs = 1000;
constexpr int kRefusalDrainSilenceMs = 250;

HttpResponse Fresh(std::string body) {
  HttpResponse response = HttpResponse::Text(200, std::move(body));
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// Decimal milliseconds up to INT32_MAX; -1 for anything else.
int64_t ParseMs(std::string_view text) {
  return ParseDecimalIn<int64_t>(text, 0, INT32_MAX, kDigitsOnly).value_or(-1);
}

// Answers a stream request with an error and ends its connection politely: the body the client
// is still sending is drained first, so that the answer is not lost to a reset.
void Refuse(HttpExchange& exchange, int status, const std::string& text) {
  std::string buffered;
  // Once taken over, the connection is answered by hand; body bytes already buffered are dropped
  // and the rest is drained below.
  int fd = exchange.TakeOver(&buffered);
  std::string answer = SerializeStreamHead(status, "text/plain", text.size(), {}, false) + text;
  SendAll(fd, answer, exchange.stop_fd(), kRefusalDrainMs);
  DrainBeforeClose(fd, exchange.stop_fd(), kRefusalDrainBytes, kRefusalDrainMs,
                   kRefusalDrainSilenceMs);
  std::string note = text;
  while (!note.empty() && note.back() == '\n') note.pop_back();
  exchange.Record(status, text.size(), note);
}

}  // namespace

// Returns the value of the first &-separated item named exactly key, with no decoding; e.g.
// "a=1&uploadid=7" with "uploadid" gives "7". "uploadid=" gives empty and a bare "uploadid"
// matches nothing. The result points into query.
std::string_view QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
  }
  return {};
}

// The table's time limit uses -1, the same value ParseMs gives for a missing or unreadable "to".
SpeedHttpService::SpeedHttpService(const ServerSettings& settings)
    : settings_(settings),
      uploads_(settings.speed.max_uploads,
               static_cast<size_t>(UploadTimeLimitMs(-1, settings.speed.max_test_ms)),
               kUploadKeep) {}

void SpeedHttpService::AddRoutes(Router* router) {
  router->AddStream(std::string(kDataPath), kGet,
                    [this](const HttpRequest& r, HttpExchange& e) { DataBin(r, e); });
  router->Add(std::string(kCreateUploadPath), kGet,
              [this](const HttpRequest&) { return CreateUpload(); });
  router->AddStream(std::string(kUploadTestPath), kPost,
                    [this](const HttpRequest& r, HttpExchange& e) { UploadTest(r, e); });
  router->Add(std::string(kGetUploadPath), kGet,
              [this](const HttpRequest& r) { return GetUpload(r); });
}

void SpeedHttpService::DataBin(const HttpRequest& request, HttpExchange& exchange) {
  uint64_t limit = SessionByteLimit(settings_);
  // With no session limit the head advertises kOpenEndedBodyLength, and the plan below gets that
  // same value as its byte limit.
  uint64_t length = limit != 0 ? limit : kOpenEndedBodyLength;
  std::string head = SerializeStreamHead(200, "application/octet-stream", length,
                                         {{"Cache-Control", "no-store"}}, false);
  // HEAD gets the same head, with the same length, but no body and no running test.
  if (request.head.method == "HEAD") {
    exchange.Send(head);
    exchange.Record(200, 0);
    return;
  }
  // running spans the whole transfer, from takeover until RunDownload returns.
  RunningTest running(settings_.events, TestKind::kSpeedDownload);
  std::string buffered;
  int fd = exchange.TakeOver(&buffered);
  // If even the head cannot be sent, the exchange is logged with 0 body bytes.
  if (!SendAll(fd, head, exchange.stop_fd(), settings_.limits.send_timeout_ms)) {
    exchange.Record(200, 0);
    return;
  }
  DownloadPlan plan = MakeDownloadPlan(settings_);
  plan.byte_limit = length;
  DownloadOutcome outcome = RunDownload(fd, exchange.stop_fd(), plan, buffered);
  exchange.Record(200, outcome.bytes);
}

HttpResponse SpeedHttpService::CreateUpload() {
  std::string id = uploads_.Create();
  // An empty id means every upload place is taken.
  if (id.empty()) {
    HttpResponse response = HttpResponse::Text(503, "every upload place is taken\n");
    response.log_note = "every upload place is taken";
    return response;
  }
  return Fresh("resultset=" + id + "\n");
}

void SpeedHttpService::UploadTest(const HttpRequest& request, HttpExchange& exchange) {
  std::string_view id = QueryValue(request.query, "uploadid");
  // An empty or missing id skips the lookup and is answered as unknown.
  std::shared_ptr<Upload> upload = id.empty() ? nullptr : uploads_.Find(id);
  if (upload == nullptr) return Refuse(exchange, 404, "unknown upload id\n");
  uint64_t limit = SessionByteLimit(settings_);
  // The size check comes before BeginReceiving, so an oversized post leaves the upload free to
  // receive a later one.
  if (limit != 0 && exchange.body_length() > limit) {
    return Refuse(exchange, 413, "upload beyond the transfer limit\n");
  }
  // A second POST for the same id is refused, so each upload id takes one body.
  if (!upload->BeginReceiving()) return Refuse(exchange, 409, "upload already received\n");
  RunningTest running(settings_.events, TestKind::kSpeedUpload);
  std::string buffered;
  int fd = exchange.TakeOver(&buffered);
  // A missing or unreadable "to" reaches ReceiveUploadBody as -1.
  UploadOutcome outcome = ReceiveUploadBody(fd, exchange.stop_fd(), MakeUploadPlan(settings_),
                                            ParseMs(QueryValue(request.query, "to")),
                                            exchange.body_length(), buffered, *upload);
  exchange.Record(200, outcome.bytes);
}

HttpResponse SpeedHttpService::GetUpload(const HttpRequest& request) {
  std::string_view id = QueryValue(request.query, "uploadid");
  std::shared_ptr<Upload> upload = id.empty() ? nullptr : uploads_.Find(id);
  if (upload == nullptr) return HttpResponse::Text(404, "unknown upload id\n");
  // Waits at most kSettleWait for the upload to settle before encoding what it has.
  Upload::Report report = upload->WaitSettled(kSettleWait);
  std::string body = settings_.speed.bad_upload_report ? EncodeBadTextUploadReport()
                                                       : EncodeTextUploadReport(report.timeline);
  if (settings_.tcp_stats) {
    // An upload that never began has no statistics of its own: all zeros, still well formed.
    body += report.statistics.empty() ? ReceiveStatistics(1).Text() : report.statistics;
  }
  return Fresh(std::move(body));
}

}  // namespace zorvi::testserver
