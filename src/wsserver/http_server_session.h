// One accepted connection of a WebServer: the HTTP upgrade, then WebSocket frames.
//
// The session reads one HTTP request; a GET asking for "Upgrade: websocket" is answered with the
// RFC 6455 handshake and the connection becomes Open, anything else is closed without a
// response. While Open it reads frames (at most 9999 bytes each, the receive buffer being 10000
// bytes), reassembles fragmented messages and hands every complete text message to the router
// with the session's connection id, on the session's own thread. Pings are not answered; a
// close frame is answered with an empty close frame and ends the session. A write that does
// not get the whole frame out ends the session too: a part of a frame on the wire would make
// every later frame unreadable.
//
// The connection id is the routing number: the listeners take it from their registry
// (connection_registry.h), which never gives one twice. A session may be given a list of allowed
// page origins (normal form, origin.h): an upgrade request whose Origin is another one (in its
// normal form) is accepted and closed at once with code 1008 and the reason "origin not
// allowed", which a browser shows its page (a refused handshake would look like no agent at
// all); nothing it sends is routed, and "Origin refused: %s\n" goes to the agent log and to
// standard error. A request without an Origin (a local program) is served. Once a connection
// is open, the opened observer hears its id and its Origin header (empty when none), before
// any of its messages.
//
// Ownership: the session owns its stream (and through it the socket or TLS connection) and its
// thread. The listener frees a session only after Destroy, which joins the thread.
// Thread safety: Start, Destroy and Run belong to the owner; SendText/SendFrame, IsEnded and
// the accessors may be called from any thread (sends are serialised per session). The router
// must not call Destroy on its own session.
// Failures: a read error, a closed peer, a request or frame that cannot fit, or a failed TLS
// handshake end the session (state Ended); nothing is thrown.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/stream.h"

namespace zorvi::wsserver {

class TlsStream;

// Receives every complete incoming text message with the id of its connection. The text lives
// only for the call.
using MessageRouter = std::function<void(int connection_id, std::string_view text)>;

// Page origins a session accepts ("https://tests.example.net"); empty: any origin.
using OriginList = std::vector<std::string>;

// Hears a connection that has opened, with its Origin header's value ("" without one), on the
// session's thread before its first message is routed.
using OpenedObserver = std::function<void(int connection_id, std::string_view origin)>;

inline constexpr int kCloseOriginNotAllowed = 1008;
inline constexpr std::string_view kOriginNotAllowedReason = "origin not allowed";

enum class SessionState : int {
  kReadingRequest = 0,
  kGotGet = 1,
  kGotPost = 2,
  kOpen = 3,
  kClosing = 4,
  kFailed = 5,
  kEnded = 6,
};

class HttpServerSession {
 public:
  static constexpr size_t kBufferSize = 10000;
  static constexpr int kReceiveWaitMs = 100;
  static constexpr int kHandshakeSendLimitMs = 2000;
  static constexpr int kTlsHandshakeSendLimitMs = 10000;
  static constexpr int kFrameSendLimitMs = 10000;
  // A client that connects to the TLS port and never finishes its handshake gives up its
  // session after this long.
  static constexpr int kTlsHandshakeTimeoutMs = 10000;
  // The upgrade request must be complete this long after the connection (after the TLS
  // handshake), and a frame once begun must be complete within this long: a client that sends
  // a byte now and then holds its own thread no longer. An open connection may be idle between
  // frames for as long as it likes.
  static constexpr uint32_t kRequestLimitMs = 10000;
  static constexpr uint32_t kFrameLimitMs = 10000;
  // A refused page has this long to answer the close frame before its connection ends.
  static constexpr uint32_t kRefusedCloseWaitMs = 2000;

  // A plain session. id is the connection id its messages are routed with. origins: normal
  // forms (null or empty: any origin).
  HttpServerSession(int id, std::unique_ptr<platform::Stream> stream, MessageRouter router,
                    std::shared_ptr<const OriginList> origins = nullptr,
                    OpenedObserver on_opened = {});
  // A TLS session: its thread runs the handshake before anything else.
  HttpServerSession(int id, std::unique_ptr<TlsStream> stream, MessageRouter router,
                    std::shared_ptr<const OriginList> origins = nullptr,
                    OpenedObserver on_opened = {});
  ~HttpServerSession();
  HttpServerSession(const HttpServerSession&) = delete;
  HttpServerSession& operator=(const HttpServerSession&) = delete;

  // Starts the session thread (TLS handshake, then Run). False, with "StartThread failed\n" on
  // standard output and the state Ended, when the thread cannot be created. on_finished, if
  // given, is called on the session thread as its last act, after finished() turned true, so
  // that an owner can reap the session without polling for it; it must not destroy the session.
  bool Start(std::function<void()> on_finished = {});
  // The session loop; returns 0, or -1 when the session has no buffer. Run by the session
  // thread; tests and fuzzers may call it directly on a session that was never started.
  int Run();

  // Sends text as one text frame, only while the session is Open. Text that is not valid
  // UTF-8 is sent with its stray bytes read as Latin-1 (base/utf8.h), never as it is.
  void SendText(std::string_view text) EXCLUDES(send_mutex_);
  // Sends one unmasked frame with FIN set. False on a short or failed write, which logs
  // "Send failed\n" and ends the session.
  bool SendFrame(int opcode, std::string_view payload) EXCLUDES(send_mutex_);

  // Closes the connection (TLS first), joins the thread and frees the buffer. Idempotent.
  void Destroy() EXCLUDES(destroy_mutex_);

  bool IsEnded() const { return state() == SessionState::kEnded; }
  // The thread has returned (or was never started): the session can be destroyed at once.
  bool finished() const { return finished_.load(); }
  SessionState state() const { return state_.load(); }
  int id() const { return id_; }
  bool secure() const { return tls_ != nullptr; }
  bool closed() const { return closed_.load(); }

 private:
  void ThreadBody();
  void AnswerHandshake(const std::vector<std::string>& lines);
  // False (logged) when the request's Origin is not on the allowed list.
  bool OriginAllowed(const std::string& origin) const;
  // Opens the connection only to close it with 1008 "origin not allowed".
  void RefuseOrigin(const std::vector<std::string>& lines);
  // Acts on one complete message or control frame; false once the session stops being Open.
  bool HandleMessage(int opcode, std::string_view payload);
  // Writes one frame.
  bool WriteFrameLocked(int opcode, std::string_view payload) REQUIRES(send_mutex_);
  void SetState(SessionState state) { state_.store(state); }

  const int id_;
  std::unique_ptr<platform::Stream> stream_;
  TlsStream* const tls_;  // the same object as stream_ for a TLS session, else null
  const MessageRouter router_;
  const std::shared_ptr<const OriginList> origins_;
  const OpenedObserver on_opened_;
  // Session thread only: the page was refused; frames are read for its close answer and never
  // routed.
  bool refused_ = false;
  std::atomic<SessionState> state_{SessionState::kReadingRequest};
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{true};
  std::unique_ptr<char[]> buffer_;
  std::function<void()> on_finished_;  // set before the thread starts, read by it alone
  // Every write to stream_, so that frames from different threads never interleave (reads
  // belong to the session thread alone).
  Mutex send_mutex_;
  // Serialises Destroy: the connection is closed, the thread joined and the buffer freed once.
  Mutex destroy_mutex_;
  std::thread thread_;
};

}  // namespace zorvi::wsserver
