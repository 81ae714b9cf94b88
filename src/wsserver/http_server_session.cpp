#include "wsserver/http_server_session.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "platform/agent_log.h"
#include "platform/clock.h"
#include "wsserver/frame.h"
#include "wsserver/http_request.h"
#include "wsserver/origin.h"
#include "wsserver/tls_stream.h"

namespace zorvi::wsserver {

HttpServerSession::HttpServerSession(int id, std::unique_ptr<platform::Stream> stream,
                                     MessageRouter router,
                                     std::shared_ptr<const OriginList> origins,
                                     OpenedObserver on_opened)
    : id_(id),
      stream_(std::move(stream)),
      tls_(nullptr),
      router_(std::move(router)),
      origins_(std::move(origins)),
      on_opened_(std::move(on_opened)),
      buffer_(new (std::nothrow) char[kBufferSize]) {
  platform::AgentLog("New connection on socket %d\n", id_);
}

HttpServerSession::HttpServerSession(int id, std::unique_ptr<TlsStream> stream,
                                     MessageRouter router,
                                     std::shared_ptr<const OriginList> origins,
                                     OpenedObserver on_opened)
    : id_(id),
      tls_(stream.get()),
      router_(std::move(router)),
      origins_(std::move(origins)),
      on_opened_(std::move(on_opened)),
      buffer_(new (std::nothrow) char[kBufferSize]) {
  stream_ = std::move(stream);
  platform::AgentLog("New connection on socket %d\n", id_);
}

HttpServerSession::~HttpServerSession() {
  Destroy();
}

bool HttpServerSession::Start(std::function<void()> on_finished) {
  on_finished_ = std::move(on_finished);
  finished_.store(false);
  try {
    thread_ = std::thread(&HttpServerSession::ThreadBody, this);
  } catch (const std::system_error&) {
    std::printf("StartThread failed\n");
    SetState(SessionState::kEnded);
    finished_.store(true);
    return false;
  }
  return true;
}

void HttpServerSession::ThreadBody() {
  // The handshake runs here rather than on the listening thread: a client that stalls in it
  // then holds up only its own connection.
  if (tls_ != nullptr && !tls_->Accept(kTlsHandshakeTimeoutMs)) SetState(SessionState::kEnded);
  Run();
  platform::AgentLog("HttpServerSession end thread\n");
  finished_.store(true);
  if (on_finished_) on_finished_();
}

int HttpServerSession::Run() {
  const auto socket_number = static_cast<unsigned>(id_);
  if (!buffer_) {
    platform::AgentLog("HttpSessionRun no memory for socket %u\n", socket_number);
    return -1;
  }
  platform::AgentLog("Starting %s HTTP session thread for socket %u\n",
                     secure() ? "secure" : "unsecured", socket_number);
  char* const buffer = buffer_.get();
  size_t count = 0;
  buffer[0] = '\0';
  const uint32_t started = platform::TimeGetTime();
  uint32_t partial_since = started;  // when the buffer last held no part of a frame
  uint32_t refused_at = started;
  HttpRequest request;
  FrameReader reader(kBufferSize - 1);

  while (state() != SessionState::kEnded) {
    int got = 0;
    const size_t space = kBufferSize - count - 1;
    // Only reading a request and an open connection wait for input. The other steps act on
    // what is already here, so they run at once instead of after a receive wait: the handshake
    // answer then costs no 100 ms, and a closing session ends without one.
    const SessionState now = state();
    const bool wants_input = now == SessionState::kReadingRequest || now == SessionState::kOpen;
    if (wants_input && space == 0) {
      // The request or a frame does not fit into the buffer.
      SetState(SessionState::kFailed);
    } else if (wants_input) {
      const int n = stream_->Read(buffer + count, space, kReceiveWaitMs);
      if (n < 0) {
        SetState(SessionState::kFailed);
      } else {
        got = n;
        count += static_cast<size_t>(n);
        buffer[count] = '\0';
      }
    }

    const uint32_t now_ms = platform::TimeGetTime();
    if (state() == SessionState::kReadingRequest && now_ms - started > kRequestLimitMs) {
      platform::AgentLog("Request not complete in %u ms on socket %u\n", kRequestLimitMs,
                         socket_number);
      SetState(SessionState::kFailed);
    } else if (state() == SessionState::kOpen && refused_ &&
               now_ms - refused_at > kRefusedCloseWaitMs) {
      SetState(SessionState::kClosing);
    } else if (state() == SessionState::kOpen) {
      if (count == 0) {
        partial_since = now_ms;
      } else if (now_ms - partial_since > kFrameLimitMs) {
        platform::AgentLog("Frame not complete in %u ms on socket %u\n", kFrameLimitMs,
                           socket_number);
        SetState(SessionState::kFailed);
      }
    }

    switch (state()) {
      case SessionState::kReadingRequest:
        if (got > 0) {
          switch (ScanRequest(std::string_view(buffer, count), &request)) {
            case RequestVerdict::kIncomplete:
              break;
            case RequestVerdict::kClose:
              SetState(SessionState::kClosing);
              break;
            case RequestVerdict::kGet:
              SetState(SessionState::kGotGet);
              break;
            case RequestVerdict::kPost:
              SetState(SessionState::kGotPost);
              break;
          }
        }
        break;
      case SessionState::kGotGet:
        // A plain GET (nothing is served over HTTP here) closes.
        if (!IsUpgradeRequest(request.lines)) {
          SetState(SessionState::kClosing);
        } else if (const std::string origin = RequestOrigin(request.lines);
                   !OriginAllowed(origin)) {
          RefuseOrigin(request.lines);
          refused_at = platform::TimeGetTime();
          count = 0;
          buffer[0] = '\0';
        } else {
          AnswerHandshake(request.lines);
          count = 0;
          buffer[0] = '\0';
          if (on_opened_ && state() == SessionState::kOpen) {
            // The observer belongs to another module; whatever it throws stays here.
            try {
              on_opened_(id_, origin);
            } catch (...) {
            }
          }
        }
        break;
      case SessionState::kGotPost:
        SetState(SessionState::kClosing);
        break;
      case SessionState::kOpen:
        if (got > 0) {
          const FrameReader::Result result =
              reader.Parse(buffer, count, [this](int opcode, std::string_view payload) {
                return HandleMessage(opcode, payload);
              });
          if (result.consumed > 0) {
            std::memmove(buffer, buffer + result.consumed, count - result.consumed);
            count -= result.consumed;
            buffer[count] = '\0';
          }
          if (result.failed) SetState(SessionState::kFailed);
        }
        break;
      case SessionState::kClosing:
      case SessionState::kFailed:
        SetState(SessionState::kEnded);
        break;
      case SessionState::kEnded:
        break;
    }
  }
  return 0;
}

void HttpServerSession::AnswerHandshake(const std::vector<std::string>& lines) {
  const std::string response = HandshakeResponse(lines);
  platform::AgentLog("Upgrade to websocket\n");
  MutexLock lock(&send_mutex_);
  stream_->Write(response.data(), response.size(),
                 secure() ? kTlsHandshakeSendLimitMs : kHandshakeSendLimitMs);
  // Open only once the 101 is out, so that no message frame can overtake it.
  SetState(SessionState::kOpen);
}

bool HttpServerSession::OriginAllowed(const std::string& origin) const {
  if (!origins_ || origins_->empty()) return true;
  // Browsers send an Origin with every WebSocket request; a request without one comes from a
  // local program, which the list cannot keep out anyway (it could send any Origin).
  if (origin.empty()) return true;
  const std::optional<std::string> normal = NormaliseOrigin(origin);
  if (normal) {
    for (const std::string& allowed : *origins_) {
      if (*normal == allowed) return true;
    }
  }
  platform::AgentWarning("Origin refused: %s\n", ToValidUtf8(origin).c_str());
  return false;
}

void HttpServerSession::RefuseOrigin(const std::vector<std::string>& lines) {
  refused_ = true;
  AnswerHandshake(lines);
  std::string payload;
  payload.push_back(static_cast<char>(kCloseOriginNotAllowed >> 8));
  payload.push_back(static_cast<char>(kCloseOriginNotAllowed & 0xFF));
  payload += kOriginNotAllowedReason;
  MutexLock lock(&send_mutex_);
  // Nothing is sent after the close frame: the session stays open only to read the page's
  // close answer, so that the browser reports the code rather than a broken connection.
  if (state() == SessionState::kOpen) WriteFrameLocked(kOpClose, payload);
}

bool HttpServerSession::HandleMessage(int opcode, std::string_view payload) {
  switch (opcode) {
    case kOpText:
      if (router_ && !refused_) {
        // The router belongs to another module; whatever it throws stays here.
        try {
          router_(id_, payload);
        } catch (...) {
        }
      }
      break;
    case kOpContinuation:
    case kOpPing:
    case kOpPong:
      break;
    case kOpClose: {
      platform::AgentLog("Connection closed by remote\n");
      MutexLock lock(&send_mutex_);
      // A refused page's close answers the agent's own close frame.
      if (!refused_) WriteFrameLocked(kOpClose, {});
      // Set under the send lock: no text frame may follow the close frame.
      SetState(SessionState::kClosing);
      break;
    }
    default:
      platform::AgentLog("Unexpected opcode type %d", opcode);
      break;
  }
  // Frames after a close are not read.
  return state() == SessionState::kOpen;
}

void HttpServerSession::SendText(std::string_view text) {
  if (!IsValidUtf8(text)) {
    platform::AgentLog("Text message not UTF-8; stray bytes sent as Latin-1\n");
    const std::string converted = ToValidUtf8(text);
    MutexLock lock(&send_mutex_);
    if (state() == SessionState::kOpen) WriteFrameLocked(kOpText, converted);
    return;
  }
  MutexLock lock(&send_mutex_);
  if (state() != SessionState::kOpen) return;
  WriteFrameLocked(kOpText, text);
}

bool HttpServerSession::SendFrame(int opcode, std::string_view payload) {
  MutexLock lock(&send_mutex_);
  return WriteFrameLocked(opcode, payload);
}

bool HttpServerSession::WriteFrameLocked(int opcode, std::string_view payload) {
  const std::string frame = EncodeFrame(opcode, payload);
  const int n = stream_->Write(frame.data(), frame.size(), kFrameSendLimitMs);
  if (n < 0 || static_cast<size_t>(n) < frame.size()) {
    platform::AgentLog("Send failed\n");
    // Whatever part of the frame went out cannot be taken back: the peer would read the next
    // frame's bytes as the rest of this one. The connection ends here; closing the stream also
    // wakes the session thread's read.
    SetState(SessionState::kFailed);
    stream_->Close();
    return false;
  }
  return true;
}

void HttpServerSession::Destroy() {
  MutexLock lock(&destroy_mutex_);
  if (closed_.load()) return;
  platform::AgentLog("Destroying HttpServerSession on socket %d\n", id_);
  if (stream_) stream_->Close();
  if (thread_.joinable()) thread_.join();
  buffer_.reset();
  closed_.store(true);
}

}  // namespace zorvi::wsserver
