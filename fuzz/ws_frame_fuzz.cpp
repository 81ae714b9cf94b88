// The WebSocket frame parser behind an open session. Input layout: byte 0 % 8 = number of cut
// bytes that follow, each the length of the next piece; the rest is the last piece. The pieces
// reach the session, after its handshake, one read each.
//
// Invariants: the session always ends (the input ends) and never reads outside its buffer; it
// writes nothing but at most one empty close frame after its 101; what it routes is exactly
// what a FrameReader finds in the same bytes given at once (so no split changes a message);
// each routed text carries the session's connection id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cut_input.h"
#include "fuzz_check.h"
#include "platform/agent_log.h"
#include "platform/stream.h"
#include "wsserver/frame.h"
#include "wsserver/http_server_session.h"

namespace {

using zorvi::wsserver::FrameReader;
using zorvi::wsserver::HttpServerSession;
using zorvi::wsserver::SessionState;

constexpr char kRequest[] =
    "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
constexpr char kResponse[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Hands out the request, then -- once the 101 has been written -- the pieces, one per read,
// then the end.
class PieceStream final : public zorvi::platform::Stream {
 public:
  explicit PieceStream(std::vector<std::string> pieces) : later_(std::move(pieces)) {
    queue_.push_back(kRequest);
  }
  int Read(void* buffer, size_t size, int) override {
    if (++reads_ > 100000) return -1;  // a guard; the session must end long before
    if (queue_.empty()) return released_ ? -1 : 0;
    std::string& front = queue_.front();
    const size_t n = std::min(size, front.size());
    std::memcpy(buffer, front.data(), n);
    front.erase(0, n);
    if (front.empty()) queue_.pop_front();
    return static_cast<int>(n);
  }
  int Write(const void* data, size_t size, int) override {
    written_.append(static_cast<const char*>(data), size);
    if (!released_ && written_.size() >= sizeof(kResponse) - 1) {
      released_ = true;
      for (auto& p : later_) {
        if (!p.empty()) queue_.push_back(std::move(p));
      }
    }
    return static_cast<int>(size);
  }
  void Close() override {}
  const std::string& written() const { return written_; }

 private:
  std::deque<std::string> queue_;
  std::vector<std::string> later_;
  std::string written_;
  bool released_ = false;
  int reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zorvi::platform::SetAgentLogEnabled(false);
    return true;
  }();
  (void)quiet;
  if (size > 65536) return 0;
  const CutInput input(data, size, 8);
  if (!input.ok()) return 0;
  const std::string bytes(input.text());
  std::vector<std::string> pieces(input.pieces().begin(), input.pieces().end());

  // What the frames say, read at once.
  std::vector<std::pair<int, std::string>> expected;
  bool closes = false;
  {
    std::string copy = bytes;
    FrameReader reader(HttpServerSession::kBufferSize - 1);
    reader.Parse(copy.data(), copy.size(), [&](int opcode, std::string_view payload) {
      if (opcode == zorvi::wsserver::kOpText) expected.emplace_back(5, std::string(payload));
      if (opcode == zorvi::wsserver::kOpClose) closes = true;
      return opcode != zorvi::wsserver::kOpClose;
    });
  }

  std::vector<std::pair<int, std::string>> routed;
  auto stream = std::make_unique<PieceStream>(std::move(pieces));
  PieceStream* raw = stream.get();
  {
    HttpServerSession session(5, std::move(stream), [&](int id, std::string_view text) {
      routed.emplace_back(id, std::string(text));
    });
    FUZZ_CHECK(session.Run() == 0);
    FUZZ_CHECK(session.state() == SessionState::kEnded);
    const std::string& written = raw->written();
    FUZZ_CHECK(written.compare(0, sizeof(kResponse) - 1, kResponse) == 0);
    const std::string after = written.substr(sizeof(kResponse) - 1);
    FUZZ_CHECK(after == (closes ? std::string("\x88\x00", 2) : std::string()));
  }
  FUZZ_CHECK(routed == expected);
  return 0;
}
