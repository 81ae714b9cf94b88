// The HTTP request reader of a WebSocket server session. Input layout: byte 0 % 8 = number of
// cut bytes that follow, each the length of the next piece; the rest is the last piece. The
// pieces are the request as the session reads it.
//
// Invariants: the session always ends; it answers with exactly one 101 (carrying the accept
// value of the request's key, perhaps followed by a close frame) when, and only when, the
// request read at once (as far as the 9999 bytes of its buffer) is a GET with
// "Upgrade: websocket"; otherwise it writes nothing. The request helpers never return pieces
// holding a line break.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cut_input.h"
#include "fuzz_check.h"
#include "platform/agent_log.h"
#include "platform/stream.h"
#include "wsserver/http_request.h"
#include "wsserver/http_server_session.h"

namespace {

using zorvi::wsserver::HttpRequest;
using zorvi::wsserver::HttpServerSession;
using zorvi::wsserver::RequestVerdict;

class PieceStream final : public zorvi::platform::Stream {
 public:
  explicit PieceStream(std::vector<std::string> pieces) {
    for (auto& p : pieces) {
      if (!p.empty()) queue_.push_back(std::move(p));
    }
  }
  int Read(void* buffer, size_t size, int) override {
    if (++reads_ > 100000) return -1;
    // Like a client waiting for the answer: a few rounds of nothing before the end.
    if (queue_.empty()) return ++idle_ > 3 ? -1 : 0;
    std::string& front = queue_.front();
    const size_t n = std::min(size, front.size());
    std::memcpy(buffer, front.data(), n);
    front.erase(0, n);
    if (front.empty()) queue_.pop_front();
    return static_cast<int>(n);
  }
  int Write(const void* data, size_t size, int) override {
    written_.append(static_cast<const char*>(data), size);
    return static_cast<int>(size);
  }
  void Close() override {}
  const std::string& written() const { return written_; }

 private:
  std::deque<std::string> queue_;
  std::string written_;
  int reads_ = 0;
  int idle_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zorvi::platform::SetAgentLogEnabled(false);
    return true;
  }();
  (void)quiet;
  if (size > 32768) return 0;
  const CutInput input(data, size, 8);
  if (!input.ok()) return 0;
  const std::string bytes(input.text());
  std::vector<std::string> pieces(input.pieces().begin(), input.pieces().end());

  HttpRequest request;
  const RequestVerdict verdict = zorvi::wsserver::ScanRequest(
      std::string_view(bytes).substr(0, HttpServerSession::kBufferSize - 1), &request);
  for (const std::string& line : request.lines) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find("\r\n") == std::string::npos);
  }
  if (verdict == RequestVerdict::kGet) FUZZ_CHECK(request.method == "GET");
  if (verdict == RequestVerdict::kPost) FUZZ_CHECK(request.method == "POST");
  const bool upgrade =
      verdict == RequestVerdict::kGet && zorvi::wsserver::IsUpgradeRequest(request.lines);
  const std::string key = zorvi::wsserver::GetHeader(request.lines, "Sec-WebSocket-Key", false);
  FUZZ_CHECK(zorvi::wsserver::WebSocketAccept(key).size() == 28);

  auto stream = std::make_unique<PieceStream>(std::move(pieces));
  PieceStream* raw = stream.get();
  HttpServerSession session(5, std::move(stream), [](int, std::string_view) {});
  FUZZ_CHECK(session.Run() == 0);
  FUZZ_CHECK(session.IsEnded());
  if (upgrade) {
    // Bytes that follow the request are read as frames once the session is open; of those,
    // only a close frame draws an answer.
    const std::string response = zorvi::wsserver::HandshakeResponse(request.lines);
    const std::string& written = raw->written();
    FUZZ_CHECK(written.compare(0, response.size(), response) == 0);
    const std::string after = written.substr(response.size());
    FUZZ_CHECK(after.empty() || after == std::string("\x88\x00", 2));
  } else {
    FUZZ_CHECK(raw->written().empty());
  }
  return 0;
}
