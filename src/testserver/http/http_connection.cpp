/*
 * Serves one accepted HTTP/1.1 connection, request by request, until it must close.
 * ServeConnection builds a Connection whose Run loop calls ServeOne: the head is read through
 * HeadParser, the target parsed and a route found; stream routes get the connection itself through
 * the HttpExchange interface, while others have their body framing decided, Expect answered, the
 * whole body read, Dispatch called and the response sent. pending_ holds bytes received but not
 * yet consumed, carrying pipelined bytes on to the next request. Every wait passes stop_fd_ to
 * WaitFor, so stopping the server ends blocked reads and sends, and errors go through Refuse,
 * which answers, logs and drains.
 */
#include "testserver/http/http_connection.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "testserver/http/request_parser.h"

namespace zorvi::testserver {
namespace {

using Clock = std::chrono::steady_clock;

// Size of one recv and of one file chunk, both read into a stack buffer.
constexpr size_t kReadChunk = size_t{64} * 1024;
// These three are handed to DrainBeforeClose after a refusal, in this order.
constexpr size_t kDrainBytes = size_t{16} * 1024 * 1024;
constexpr int kDrainMs = 2000;
constexpr int kDrainSilenceMs = 250;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Never negative: a deadline already past becomes a zero-ms wait.
int MsUntil(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

class Connection final : public HttpExchange {
 public:
  Connection(UniqueFd fd, const Router& router, const HttpLimits& limits, int stop_fd,
             const RequestLogger& log)
      : fd_(std::move(fd)), router_(router), limits_(limits), stop_fd_(stop_fd), log_(log) {
    // PeerAddress also fills peer_port_; both are copied into every request and the log.
    peer_ = PeerAddress(fd_.get(), &peer_port_);
  }

  // Only the first request waits header_timeout for its first byte; later ones wait idle_timeout.
  void Run() {
    bool first = true;
    while (ServeOne(first)) first = false;
  }

  uint64_t body_length() const override { return stream_body_length_; }
  long ReadBody(char* buffer, size_t max, int timeout_ms) override;
  bool Send(std::string_view data) override {
    return SendAll(fd_.get(), data, stop_fd_, limits_.send_timeout_ms);
  }
  int stop_fd() const override { return stop_fd_; }
  void Record(int status, uint64_t bytes, std::string note) override {
    recorded_status_ = status;
    recorded_bytes_ = bytes;
    recorded_note_ = std::move(note);
  }
  // The handler gets the buffered bytes and the raw descriptor; the descriptor stays owned by fd_,
  // and stream_body_left_ is zeroed so ReadBody returns 0 from now on.
  int TakeOver(std::string* buffered) override {
    buffered->swap(pending_);
    pending_.clear();
    stream_body_left_ = 0;
    return fd_.get();
  }

 private:
  enum class Read { kData, kClosed, kTimeout, kStopped, kError };

  Read ReadMore(int timeout_ms);
  bool ServeOne(bool first);
  bool ReadHead(bool first, RequestHead* head);
  bool HandleExpect(const HttpRequest& request, uint64_t length);
  bool ReadWholeBody(uint64_t length, std::string* body);
  bool ServeStream(const HttpRequest& request, const StreamHandler& handler);
  bool SendResponse(const HttpResponse& response, bool head_only, bool keep_alive);
  void Refuse(int status, const std::string& why);
  void Log(int status, uint64_t bytes, const std::string& note);

  UniqueFd fd_;
  const Router& router_;
  const HttpLimits& limits_;
  int stop_fd_;
  const RequestLogger& log_;
  std::string peer_;
  uint16_t peer_port_ = 0;
  std::string pending_;  // received, not yet used

  // The request being served, for the log line and the stream exchange.
  std::string method_;
  std::string target_;
  Clock::time_point request_start_;
  uint64_t stream_body_length_ = 0;
  uint64_t stream_body_left_ = 0;
  int recorded_status_ = 0;
  uint64_t recorded_bytes_ = 0;
  std::string recorded_note_;
};

Connection::Read Connection::ReadMore(int timeout_ms) {
  switch (WaitFor(fd_.get(), POLLIN, stop_fd_, timeout_ms)) {
    case Wait::kReady:
      break;
    case Wait::kTimeout:
      return Read::kTimeout;
    case Wait::kStopped:
      return Read::kStopped;
    case Wait::kError:
      return Read::kError;
  }
  char buffer[kReadChunk];
  // WaitFor reported readable, so a non-blocking recv follows; a spurious wakeup gives EAGAIN,
  // which returns kData with nothing appended, and the caller's loop waits again.
  ssize_t n = recv(fd_.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n > 0) {
    pending_.append(buffer, static_cast<size_t>(n));
    return Read::kData;
  }
  if (n == 0) return Read::kClosed;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Read::kData;
  return Read::kError;
}

bool Connection::ServeOne(bool first) {
  // Dashes stand in the log line when the request fails before its head is read.
  method_ = "-";
  target_ = "-";
  request_start_ = Clock::now();
  RequestHead head;
  if (!ReadHead(first, &head)) return false;
  method_ = head.method;
  target_ = head.target;

  HttpRequest request;
  request.head = std::move(head);
  request.peer_address = peer_;
  request.peer_port = peer_port_;
  ParsedTarget parsed;
  if (!ParseTarget(request.head.target, &parsed)) {
    Refuse(400, "malformed request target");
    return false;
  }
  request.path = std::move(parsed.path);
  request.query = std::move(parsed.query);
  request.absolute_form = parsed.absolute_form;

  Router::Match match = router_.Find(request.head.method, request.path);
  // Stream routes are chosen before body framing, so their bodies are neither capped by max_body
  // nor read here.
  if (match.stream != nullptr) return ServeStream(request, *match.stream);

  BodyFraming framing = DecideBodyFraming(request.head, limits_.max_body);
  if (framing.error_status != 0) {
    Refuse(framing.error_status, framing.error);
    return false;
  }
  if (!HandleExpect(request, framing.length)) return false;
  if (!ReadWholeBody(framing.length, &request.body)) return false;

  HttpResponse response = router_.Dispatch(request);
  // close_unanswered ends the connection with nothing sent.
  if (response.close_unanswered) {
    // The whole request was read, so the close is a plain end of stream, not a reset.
    Log(response.status, 0, response.log_note);
    return false;
  }
  bool head_only = request.head.method == "HEAD";
  bool keep_alive = WantsKeepAlive(request.head);
  bool sent = SendResponse(response, head_only, keep_alive);
  std::string note = response.log_note;
  // An empty note becomes "answer not delivered"; a note "x" becomes "x, answer not delivered".
  if (!sent) note += note.empty() ? "answer not delivered" : ", answer not delivered";
  Log(response.status, head_only ? 0 : response.body_size(), note);
  // The loop continues only when the client asked for keep-alive and the whole answer went out.
  return keep_alive && sent;
}

bool Connection::ReadHead(bool first, RequestHead* head) {
  HeadParser parser(
      HeadLimits{limits_.max_request_line, limits_.max_header_bytes, limits_.max_headers});
  Clock::time_point wait_start = Clock::now();
  std::optional<Clock::time_point> began;
  for (;;) {
    // Feed returns how many bytes it used; the rest stays pending for the body or the next
    // request.
    if (!pending_.empty()) pending_.erase(0, parser.Feed(pending_));
    if (parser.started() && !began) {
      began = Clock::now();
      request_start_ = *began;
    }
    if (parser.state() == HeadParser::State::kComplete) {
      *head = parser.TakeHead();
      return true;
    }
    if (parser.state() == HeadParser::State::kError) {
      Refuse(parser.error_status(), parser.error());
      return false;
    }
    // Before any head byte the wait runs from wait_start; once the head has begun it runs
    // header_timeout from that moment, so a trickling client cannot stretch it: with 10000 ms and
    // a start at t=0, every read waits only until t=10000.
    int wait_ms = began ? limits_.header_timeout_ms
                        : (first ? limits_.header_timeout_ms : limits_.idle_timeout_ms);
    Read result =
        ReadMore(MsUntil((began ? *began : wait_start) + std::chrono::milliseconds(wait_ms)));
    if (result == Read::kData) continue;
    // A time-out or close before any head byte ends the connection quietly, as an idle keep-alive
    // end.
    if (result == Read::kTimeout && began) Refuse(408, "request head not complete in time");
    if (result == Read::kClosed && began) Refuse(400, "connection closed inside the request head");
    return false;
  }
}

bool Connection::HandleExpect(const HttpRequest& request, uint64_t length) {
  const std::string* expect = request.Header("Expect");
  if (expect == nullptr) return true;
  if (strcasecmp(expect->c_str(), "100-continue") != 0) {
    Refuse(417, "unknown expectation");
    return false;
  }
  // 100 Continue is sent only while part of the body is still missing; a zero length or an already
  // received body needs none.
  if (length > pending_.size()) return Send(kContinue);
  return true;
}

bool Connection::ReadWholeBody(uint64_t length, std::string* body) {
  // Extra bytes after `length` stay in pending_ for a pipelined next request.
  while (pending_.size() < length) {
    Read result = ReadMore(limits_.body_timeout_ms);
    if (result == Read::kData) continue;
    if (result == Read::kTimeout) Refuse(408, "request body stalled");
    if (result == Read::kClosed) Refuse(400, "request body cut short");
    return false;
  }
  body->assign(pending_, 0, length);
  pending_.erase(0, length);
  return true;
}

long Connection::ReadBody(char* buffer, size_t max, int timeout_ms) {
  // 0 marks the end of the body, -1 any read that brought no data.
  if (stream_body_left_ == 0 || max == 0) return 0;
  while (pending_.empty()) {
    if (ReadMore(timeout_ms) != Read::kData) return -1;
  }
  // Example: max 4096, 10000 pending, 300 body bytes left gives 300, so bytes of a next request
  // are never handed out.
  size_t n = std::min<uint64_t>({max, pending_.size(), stream_body_left_});
  std::memcpy(buffer, pending_.data(), n);
  pending_.erase(0, n);
  stream_body_left_ -= n;
  return static_cast<long>(n);
}

bool Connection::ServeStream(const HttpRequest& request, const StreamHandler& handler) {
  BodyFraming framing = DecideBodyFraming(request.head, UINT64_MAX);
  if (framing.error_status != 0) {
    Refuse(framing.error_status, framing.error);
    return false;
  }
  if (!HandleExpect(request, framing.length)) return false;
  stream_body_length_ = framing.length;
  stream_body_left_ = framing.length;
  recorded_status_ = 0;
  recorded_bytes_ = 0;
  recorded_note_.clear();
  try {
    handler(request, *this);
  } catch (const std::exception& e) {
    recorded_note_ = std::string("handler failed: ") + e.what();
  }
  Log(recorded_status_, recorded_bytes_, recorded_note_);
  return false;  // the handler owned the connection's framing; nothing can follow
}

bool Connection::SendResponse(const HttpResponse& response, bool head_only, bool keep_alive) {
  std::string out = SerializeResponseHead(response, keep_alive);
  // An in-memory body goes out in the same send as the head; a file body follows it in chunks read
  // with pread.
  if (!head_only && !response.file.valid()) out += response.body;
  if (!Send(out)) return false;
  if (head_only || !response.file.valid()) return true;
  char buffer[kReadChunk];
  uint64_t left = response.file_size;
  off_t offset = 0;
  while (left > 0) {
    ssize_t n =
        pread(response.file.get(), buffer, std::min<uint64_t>(left, sizeof(buffer)), offset);
    if (n <= 0) return false;  // the file shrank: the client sees a short body and a close
    if (!Send(std::string_view(buffer, static_cast<size_t>(n)))) return false;
    left -= static_cast<uint64_t>(n);
    offset += n;
  }
  return true;
}

void Connection::Refuse(int status, const std::string& why) {
  HttpResponse response = HttpResponse::Text(status, why + "\n");
  // The refusal always asks to close; whether its send succeeds is not checked, since the
  // connection ends anyway.
  Send(SerializeResponseHead(response, false) + response.body);
  Log(status, response.body.size(), why);
  // Reading what the client still sends before closing keeps the close from turning into a reset
  // that could discard the answer.
  DrainBeforeClose(fd_.get(), stop_fd_, kDrainBytes, kDrainMs, kDrainSilenceMs);
}

void Connection::Log(int status, uint64_t bytes, const std::string& note) {
  // An empty logger turns logging off.
  if (!log_) return;
  log_(RequestLogEntry{peer_, method_, target_, status, bytes, MsSince(request_start_), note});
}

}  // namespace

void ServeConnection(UniqueFd fd, const Router& router, const HttpLimits& limits, int stop_fd,
                     const RequestLogger& log) {
  Connection connection(std::move(fd), router, limits, stop_fd, log);
  connection.Run();
}

}  // namespace zorvi::testserver
