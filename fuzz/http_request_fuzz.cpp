// The test server's request reader (HeadParser) fed in pieces, then the decisions taken from a
// finished head (body framing, target split, keep-alive) and the log escaping of its texts.
// Input layout: byte 0 % 4 = number of cut bytes that follow, each one the length of the next
// piece; the remaining bytes are the last piece.
//
// Invariants: the same bytes fed whole or in pieces give the same state, error status, head and
// consumed count; nothing past the head's end is consumed; a finished head has a token method,
// a non-empty target without NUL, version 1.x, token header names, values without CR or NUL
// and no more headers than the limit; an error has a 4xx/5xx status and words; a split target
// has a path that starts with '/' (or is "*"); escaped log text is printable ASCII.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cut_input.h"
#include "fuzz_check.h"
#include "testserver/common/text_codec.h"
#include "testserver/http/request_parser.h"

using zorvi::testserver::BodyFraming;
using zorvi::testserver::DecideBodyFraming;
using zorvi::testserver::EscapeForLog;
using zorvi::testserver::HeadLimits;
using zorvi::testserver::HeadParser;
using zorvi::testserver::ParsedTarget;
using zorvi::testserver::ParseTarget;
using zorvi::testserver::PercentDecode;
using zorvi::testserver::RequestHead;
using zorvi::testserver::WantsKeepAlive;

namespace {

// Small limits, so that the fuzzer reaches every limit quickly.
constexpr HeadLimits kLimits{512, 512, 8};

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

bool IsPrintable(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

struct Outcome {
  HeadParser::State state;
  int error_status;
  size_t consumed;
  RequestHead head;
};

Outcome Run(const std::vector<std::string_view>& pieces) {
  HeadParser parser(kLimits);
  size_t consumed = 0;
  for (std::string_view piece : pieces) {
    size_t used = parser.Feed(piece);
    FUZZ_CHECK(used <= piece.size());
    consumed += used;
    if (parser.state() != HeadParser::State::kNeedMore) {
      FUZZ_CHECK(parser.Feed("x") == 0);  // a finished parser takes nothing more
      break;
    }
    FUZZ_CHECK(used == piece.size());  // while unfinished, every byte is taken
  }
  return Outcome{parser.state(), parser.error_status(), consumed, parser.head()};
}

bool SameHead(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.version_major == b.version_major &&
         a.version_minor == b.version_minor && a.headers == b.headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CutInput input(data, size, 4);
  if (!input.ok()) return 0;
  const std::string_view text = input.text();

  Outcome whole = Run({text});
  Outcome split = Run(input.pieces());

  FUZZ_CHECK(whole.state == split.state);
  FUZZ_CHECK(whole.error_status == split.error_status);
  FUZZ_CHECK(whole.consumed == split.consumed);
  FUZZ_CHECK(whole.consumed <= text.size());

  if (whole.state == HeadParser::State::kError) {
    FUZZ_CHECK(whole.error_status >= 400 && whole.error_status <= 505);
    return 0;
  }
  if (whole.state == HeadParser::State::kNeedMore) {
    FUZZ_CHECK(whole.consumed == text.size());
    return 0;
  }

  FUZZ_CHECK(SameHead(whole.head, split.head));
  const RequestHead& head = whole.head;
  FUZZ_CHECK(IsToken(head.method) && head.method.size() <= HeadParser::kMaxMethod);
  FUZZ_CHECK(!head.target.empty());
  FUZZ_CHECK(head.target.find('\0') == std::string::npos);
  FUZZ_CHECK(head.target.front() != ' ' && head.target.back() != ' ');
  FUZZ_CHECK(head.target.size() <= kLimits.max_request_line);
  FUZZ_CHECK(head.version_major == 1 && head.version_minor >= 0 && head.version_minor <= 9);
  FUZZ_CHECK(head.headers.size() <= kLimits.max_headers);
  for (const auto& [name, value] : head.headers) {
    FUZZ_CHECK(IsToken(name));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }

  BodyFraming framing = DecideBodyFraming(head, 4096);
  FUZZ_CHECK(framing.error_status == 0 || !framing.error.empty());
  if (framing.error_status == 0) FUZZ_CHECK(framing.length <= 4096);
  (void)WantsKeepAlive(head);

  ParsedTarget target;
  if (ParseTarget(head.target, &target)) {
    FUZZ_CHECK(target.path == "*" || (!target.path.empty() && target.path.front() == '/'));
    FUZZ_CHECK(target.path.find('?') == std::string::npos);
    std::string decoded;
    if (PercentDecode(target.path, &decoded)) {
      FUZZ_CHECK(decoded.find('\0') == std::string::npos);
    }
  }

  std::string escaped = EscapeForLog(head.target, 160);
  FUZZ_CHECK(IsPrintable(escaped));
  FUZZ_CHECK(escaped.size() <= 160 * 4 + 3);
  return 0;
}
