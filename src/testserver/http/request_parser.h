// Reading of HTTP/1.x request heads as the agent and browsers send them, fed in any pieces.
//
// The request line is read leniently where the agent needs it: its log upload puts a page
// message into the target unencoded, so a target may hold blanks, tabs and even line breaks.
// The line therefore ends at the first line break that follows " HTTP/<digit>.<digit>"; before
// that, a line break is part of the target. A line that starts with a method and a blank but
// reaches an empty CRLF line without a version is refused (400), and anything that does not
// start with a method token is refused at its first byte, so garbage is answered at once.
// Header lines end at LF (a CR before it is dropped); folded lines are refused.
//
// Limits give the error status: an overlong request line 414, too many header bytes or header
// lines 431, a version other than 1.x 505, everything else malformed 400.
//
// Thread safety: a parser belongs to one thread. Failure: state() kError with error_status()
// and error(); the parser then consumes nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testserver/http/http_message.h"

namespace zorvi::testserver {

struct HeadLimits {
  size_t max_request_line = size_t{256} * 1024;
  size_t max_header_bytes = size_t{64} * 1024;
  size_t max_headers = 100;
};

class HeadParser {
 public:
  enum class State { kNeedMore, kComplete, kError };
  static constexpr size_t kMaxMethod = 32;

  explicit HeadParser(HeadLimits limits = {}) : limits_(limits) {}

  // Consumes bytes up to and including the end of the head; returns how many were used. The
  // bytes after the head (a body, a pipelined request) are left to the caller.
  size_t Feed(std::string_view data);

  State state() const { return state_; }
  // True once a byte of the request line (not a leading empty line) has arrived.
  bool started() const { return !line_.empty() || phase_ != Phase::kRequestLine; }
  int error_status() const { return error_status_; }
  const std::string& error() const { return error_; }
  const RequestHead& head() const { return head_; }
  RequestHead TakeHead() { return std::move(head_); }

 private:
  enum class Phase { kRequestLine, kHeaders, kDone };

  bool RequestLineByte(char c);
  bool HeaderByte(char c);
  bool FinishRequestLine();
  bool FinishHeaderLine();
  bool Fail(int status, std::string text);

  HeadLimits limits_;
  State state_ = State::kNeedMore;
  Phase phase_ = Phase::kRequestLine;
  std::string line_;
  bool method_done_ = false;
  size_t skipped_blank_ = 0;
  size_t header_bytes_ = 0;
  RequestHead head_;
  int error_status_ = 0;
  std::string error_;
};

// How the body of a request is delimited. Only Content-Length is understood: the agent never
// sends another framing, and a transfer coding is refused (501) rather than misread. A POST
// must state its length (411).
struct BodyFraming {
  int error_status = 0;  // 0: fine
  std::string error;
  uint64_t length = 0;
};
BodyFraming DecideBodyFraming(const RequestHead& head, uint64_t max_body);

// Splits a request target into path and raw query. Accepts the origin form ("/p?q"), the
// absolute form ("http://host[:port]/p?q", as sent through a proxy; scheme case-insensitive)
// and "*". False for anything else.
struct ParsedTarget {
  std::string path;
  std::string query;
  bool absolute_form = false;
};
bool ParseTarget(std::string_view target, ParsedTarget* out);

// Whether the connection may carry another request after this one.
bool WantsKeepAlive(const RequestHead& head);

}  // namespace zorvi::testserver
