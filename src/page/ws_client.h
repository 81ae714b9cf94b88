// A WebSocket client for pages: connects to the agent over ws:// or wss://, sends text messages
// as single masked frames and receives whole text messages.
//
// Addresses are IPv4 literals (or "localhost", taken as 127.0.0.1); no name is ever looked up.
// Certificates are not checked unless the options ask for it (the agent's certificate is
// self-signed); see TlsClientOptions.
//
// Thread safety: SendText from any threads (serialised); Receive and Close from one thread at
// a time; Abort from any thread (it ends a waiting Receive). Connect while no other call runs.
// Failures: false / kClosed, with a reason in error(); nothing is thrown.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "page/tls_client_stream.h"
#include "page/ws_client_codec.h"
#include "platform/stream.h"

namespace zorvi::page {

inline constexpr int kDefaultAgentPort = 32658;
inline constexpr int kDefaultAgentSecurePort = 32660;

struct ClientOptions {
  int timeout_ms = 5000;  // for the TCP connect, the TLS handshake and the upgrade each
  TlsClientOptions tls;
  // The Origin header a browser page would send ("https://tests.example.net"); none when empty,
  // as a local program connects.
  std::string origin;
};

enum class ReceiveStatus { kMessage, kTimeout, kClosed };

class WebSocketClient {
 public:
  WebSocketClient() = default;
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // url: "ws://host[:port][/path]" or "wss://..."; without a port, the agent's defaults
  // (32658, 32660).
  bool Connect(std::string_view url, const ClientOptions& options = {});
  bool Connect(const std::string& host, int port, bool secure, std::string_view path = "/",
               const ClientOptions& options = {});

  bool SendText(std::string_view text);
  // Waits up to timeout_ms for the next text message. Pings are answered, binary messages
  // skipped. kClosed once the server closed (its close frame is answered) or the connection
  // broke.
  ReceiveStatus Receive(std::string* text, int timeout_ms);
  // Sends a close frame (code 1000), waits up to timeout_ms for the server's, then ends the
  // connection.
  void Close(int timeout_ms = 1000);
  // Ends the connection at once.
  void Abort();

  bool connected() const { return open_.load(); }
  std::string error() const;
  // The server certificate (DER) of a wss:// connection; empty for ws://.
  const std::string& peer_certificate() const { return peer_certificate_; }

 private:
  bool Fail(std::string reason) EXCLUDES(error_mutex_);
  bool SendFrame(int opcode, std::string_view payload) EXCLUDES(send_mutex_);
  bool ReadUpgradeResponse(const std::string& key, int timeout_ms);

  std::unique_ptr<platform::Stream> stream_;
  MessageDecoder decoder_;
  Mutex send_mutex_;  // one frame at a time on stream_
  bool close_sent_ GUARDED_BY(send_mutex_) = false;
  std::atomic<bool> open_{false};
  mutable Mutex error_mutex_;
  std::string error_ GUARDED_BY(error_mutex_);
  std::string peer_certificate_;
};

}  // namespace zorvi::page
