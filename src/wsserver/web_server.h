// A loopback WebSocket listener: the agent runs one plain and one TLS WebServer.
//
// The constructor starts the listening thread at once (for a TLS listener only after its
// context and credentials are ready; if they fail, "SSL Failed to init\n" is logged and this
// listener never listens, while the other one is unaffected). The thread binds the address and
// port, retrying every second while the port is taken ("Webserver: bind failed on port %d\n"),
// listens with a backlog of 64, then sleeps until a connection is pending, a session has ended
// or Stop is called: it accepts all pending connections without blocking and reaps the sessions
// that have ended. An idle agent thus costs no wake-ups (a 10 ms poll costs a small virtual
// machine about 0.7% of a core per listener). Each connection gets an HttpServerSession
// with its own thread (TLS handshake included, with a time limit) and a connection id from the
// connection registry, which lists it for the replies (connection_registry.h; the agent's two
// listeners share one, a listener made without one has its own); when its session has ended
// (its thread joined), the closed observer hears the id, so that what the agent keeps for the
// connection goes with it. Beyond kMaxSessions open connections a new one is closed at once.
//
// Ownership: the listener owns its sessions (listed in the registry until it takes them back);
// each session's thread is joined before the session is freed. Stop ends the listening thread
// and every session; the destructor stops when needed.
// Thread safety: DeliverMessage and the accessors may be called from any thread, also from a
// session thread inside the router; Stop and the destructor from any thread but a session
// thread of this listener (the router must not stop its own listener).
// Failures are reported by status_text()/error_code() and the agent log; nothing is thrown.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/thread_annotations.h"
#include "platform/socket_api.h"
#include "platform/wake_event.h"
#include "wsserver/connection_registry.h"
#include "wsserver/http_server_session.h"
#include "wsserver/tls_context.h"

namespace zorvi::wsserver {

class WebServer {
 public:
  static constexpr int kListenBacklog = 64;
  // The listening thread's wait when its wake-up descriptor could not be made, and its pause
  // after an accept that failed for want of descriptors or memory.
  static constexpr int kAcceptWaitMs = 10;
  static constexpr int kBindRetryMs = 1000;
  static constexpr size_t kMaxSessions = 256;

  // Hears the id of every connection whose session has ended, on the listening thread (or the
  // thread that stops the listener).
  using ClosedObserver = std::function<void(int connection_id)>;

  // port 0 binds an ephemeral port (see bound_port()). address is a dotted IPv4 address.
  // origins: the page origins accepted at the upgrade (empty: any; compared in their normal
  // form, origin.h). registry: where the connections are listed and numbered (null: one of
  // this listener's own). on_opened: hears each connection that opens (http_server_session.h).
  WebServer(int port, bool secure, std::string address, MessageRouter router,
            ClosedObserver on_closed = {}, OriginList origins = {},
            std::shared_ptr<ConnectionRegistry> registry = nullptr, OpenedObserver on_opened = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Ends the listener and all its sessions. Idempotent.
  void Stop() EXCLUDES(stop_mutex_);

  // Sends text as one text frame to this listener's connection with that id (only while its
  // session is Open). True when this listener owns the connection, also when nothing could be
  // sent. The agent's host delivers through the shared registry instead, whichever listener
  // owns the connection.
  bool DeliverMessage(int connection_id, std::string_view text);

  // Waits until the listener is Active (true) or has given up (false), at most timeout_ms.
  bool WaitUntilActive(int timeout_ms) const;

  bool bound() const { return bound_.load(); }
  // The port actually bound (the ephemeral one for port 0); 0 before binding.
  int bound_port() const { return bound_port_.load(); }
  // "" at creation, then "Active", "Bind failed" or "Listen failed".
  std::string status_text() const;
  // 0; -3 bind failed (stopped before binding or an unusable address), -4 listen failed.
  int error_code() const { return error_.load(); }
  size_t session_count() const;
  bool secure() const { return secure_; }

 private:
  void ListenLoop();
  void AcceptPending(platform::SocketHandle listen_fd);
  void AddSession(platform::SocketHandle fd);
  void Reap();
  void EndSessions(const ConnectionRegistry::Sessions& ended);
  void SetStatus(const char* text, int error);
  void MarkDone();
  // Wakes the listening thread (a session ended, or Stop). Any thread.
  void Wake() const;
  // Sleeps until the wake-up descriptor or fd (if >= 0) is readable, or timeout_ms (-1: no
  // limit) passed; clears the wake-up. True when fd is readable.
  bool WaitForEvent(platform::SocketHandle fd, int timeout_ms) const;

  const int port_;
  const bool secure_;
  const std::string address_;
  const MessageRouter router_;
  const ClosedObserver on_closed_;
  const OpenedObserver on_opened_;
  const std::shared_ptr<const OriginList> origins_;
  const std::shared_ptr<ConnectionRegistry> registry_;
  SslCtxPtr ctx_;
  // What the listening thread sleeps on besides its socket; when it could not be made, the
  // thread polls every kAcceptWaitMs.
  const platform::WakeEvent wake_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> bound_{false};
  std::atomic<int> bound_port_{0};
  std::atomic<int> error_{0};

  mutable Mutex status_mutex_;
  mutable CondVar status_changed_;
  std::string status_ GUARDED_BY(status_mutex_);
  // The listening thread has given up, ended or never started.
  bool done_ GUARDED_BY(status_mutex_) = false;

  // Serialises Stop; the listening thread is started by the constructor and joined under it.
  Mutex stop_mutex_;
  std::thread thread_ GUARDED_BY(stop_mutex_);
};

// Raises the timer resolution to the smallest supported period (at least 1 ms); logs "Failed
// to change timer resolution\n" on failure.
void SetTimerResolution();

}  // namespace zorvi::wsserver
