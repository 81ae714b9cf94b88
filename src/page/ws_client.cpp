/*
 * Implements the WebSocket client. Connect parses the address, opens a non-blocking TCP socket,
 * optionally wraps it in TLS, then sends the upgrade and checks the reply before marking the
 * connection open. Receive feeds stream bytes to the frame decoder and answers pings and close
 * frames itself. Every frame goes out through one mutex-guarded path that also records whether a
 * close frame was sent. Close runs the closing handshake by draining Receive; Abort only closes
 * the stream.
 */
#include "page/ws_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/decimal.h"
#include "platform/socket_startup.h"

namespace zorvi::page {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped at 0 once it has passed, so the result can be passed
// straight on as a poll timeout.
int MsLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A connected socket to ip:port within timeout_ms, or -1 with *error set.
int ConnectTcp(const in_addr& ip, int port, int timeout_ms, std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr = ip;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // A non-blocking connect normally reports EINPROGRESS; the socket becoming writable marks
  // completion, and SO_ERROR holds the result, copied into errno for the message below.
  if (rc != 0 && errno == EINPROGRESS) {
    if (platform::PollFd(fd, POLLOUT, timeout_ms) <= 0) {
      close(fd);
      *error = "connect timed out";
      return -1;
    }
    int so_error = 0;
    socklen_t length = sizeof(so_error);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
    rc = so_error == 0 ? 0 : -1;
    errno = so_error;
  }
  if (rc != 0) {
    *error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

}  // namespace

WebSocketClient::~WebSocketClient() {
  Abort();
}

bool WebSocketClient::Connect(std::string_view url, const ClientOptions& options) {
  bool secure;
  if (url.substr(0, 5) == "ws://") {
    secure = false;
    url.remove_prefix(5);
  } else if (url.substr(0, 6) == "wss://") {
    secure = true;
    url.remove_prefix(6);
  } else {
    return Fail("not a ws:// or wss:// address");
  }
  const size_t slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : url.substr(slash);
  // The last colon separates the port; without one, substr with npos keeps the whole authority as
  // the host.
  const size_t colon = authority.rfind(':');
  std::string host(authority.substr(0, colon));
  int port = secure ? kDefaultAgentSecurePort : kDefaultAgentPort;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    const std::optional<int> number = ParseDecimalIn(digits, 1, 65535, kDigitsOnly);
    // More than five digits is refused even when the value is in range, as in 000080.
    if (digits.size() > 5 || !number) return Fail("bad port");
    port = *number;
  }
  return Connect(host, port, secure, path, options);
}

bool WebSocketClient::Connect(const std::string& host, int port, bool secure, std::string_view path,
                              const ClientOptions& options) {
  if (stream_) return Fail("already connected");
  platform::SocketLibraryStartup(2, 0);
  in_addr ip{};
  if (host == "localhost") {
    ip.s_addr = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET, host.c_str(), &ip) != 1) {
    return Fail("not an IPv4 address: " + host);
  }
  std::string error;
  const int fd = ConnectTcp(ip, port, options.timeout_ms, &error);
  if (fd < 0) return Fail(error);
  if (secure) {
    auto tls = TlsClientStream::Create(fd, host, options.tls, options.timeout_ms, &error);
    if (!tls) return Fail(error);
    // The certificate is copied while the TLS type is still known, before the stream is kept only
    // as a platform::Stream.
    peer_certificate_ = tls->PeerCertificateDer();
    stream_ = std::move(tls);
  } else {
    stream_ = std::make_unique<platform::FdStream>(fd);
  }

  const std::string key = MakeWebSocketKey();
  // The request ends with an empty line, so inserting two characters before its end makes Origin
  // the last header.
  std::string request = BuildUpgradeRequest(host, port, path, key);
  // Before the blank line that ends the request.
  if (!options.origin.empty())
    request.insert(request.size() - 2, "Origin: " + options.origin + "\r\n");
  if (stream_->Write(request.data(), request.size(), options.timeout_ms) !=
      static_cast<int>(request.size())) {
    stream_->Close();
    return Fail("sending the upgrade request failed");
  }
  if (!ReadUpgradeResponse(key, options.timeout_ms)) {
    stream_->Close();
    return false;
  }
  // open_ is set only after the server accepted the upgrade, so SendText fails until then.
  open_.store(true);
  return true;
}

bool WebSocketClient::ReadUpgradeResponse(const std::string& key, int timeout_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  std::string received;
  char buffer[4096];
  size_t end;
  while ((end = received.find("\r\n\r\n")) == std::string::npos) {
    // Caps the collected header at about 16 KiB before the next read, so a reply that never ends
    // its headers cannot grow the buffer without bound.
    if (received.size() > 16384) return Fail("upgrade response too long");
    const int left = MsLeft(deadline);
    if (left == 0) return Fail("no upgrade response in time");
    const int n = stream_->Read(buffer, sizeof(buffer), left);
    if (n < 0) return Fail("connection closed during the upgrade");
    received.append(buffer, static_cast<size_t>(n));
  }
  std::string error;
  if (!CheckUpgradeResponse(std::string_view(received).substr(0, end + 4), key, &error)) {
    return Fail(error);
  }
  // Frames may follow the response in the same read.
  decoder_.Append(std::string_view(received).substr(end + 4));
  return true;
}

bool WebSocketClient::SendText(std::string_view text) {
  if (!open_.load()) return Fail("not connected");
  return SendFrame(kText, text);
}

bool WebSocketClient::SendFrame(int opcode, std::string_view payload) {
  // The frame is built and masked before taking the lock, so only the write itself is serialised.
  const std::string frame = EncodeClientFrame(opcode, payload);
  MutexLock lock(&send_mutex_);
  if (!stream_) return Fail("not connected");
  // Once a close frame is sent, a further close counts as success and data frames are refused;
  // this lets Receive answer the server's close after Close already sent one.
  if (close_sent_) return opcode == kClose ? true : Fail("connection is closing");
  if (opcode == kClose) close_sent_ = true;
  const int n = stream_->Write(frame.data(), frame.size(), 10000);
  if (n != static_cast<int>(frame.size())) return Fail("send failed");
  return true;
}

ReceiveStatus WebSocketClient::Receive(std::string* text, int timeout_ms) {
  if (!stream_) return ReceiveStatus::kClosed;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[16384];
  for (;;) {
    int opcode = -1;
    std::string payload;
    switch (decoder_.Next(&opcode, &payload)) {
      case MessageDecoder::Result::kMessage:
        if (opcode == kText) {
          *text = std::move(payload);
          return ReceiveStatus::kMessage;
        }
        // A ping's payload is echoed in the pong; pongs and binary messages reach continue and are
        // dropped.
        if (opcode == kPing) SendFrame(kPong, payload);
        if (opcode == kClose) {
          open_.store(false);
          // The reply echoes only the first two bytes of the server's close payload, its status
          // code, without the reason text.
          SendFrame(kClose, payload.substr(0, 2));
          stream_->Close();
          return ReceiveStatus::kClosed;
        }
        continue;
      case MessageDecoder::Result::kError:
        Fail("protocol error: " + decoder_.error());
        open_.store(false);
        stream_->Close();
        return ReceiveStatus::kClosed;
      case MessageDecoder::Result::kNeedMore:
        break;
    }
    // Frames already buffered are decoded before any read, so messages that came in with earlier
    // reads come out without waiting.
    const int left = MsLeft(deadline);
    const int n = stream_->Read(buffer, sizeof(buffer), left);
    if (n < 0) {
      open_.store(false);
      return ReceiveStatus::kClosed;
    }
    // A read of 0 bytes with time left loops again; kTimeout comes only after the deadline has
    // passed and the last read brought nothing.
    if (n == 0 && left == 0) return ReceiveStatus::kTimeout;
    decoder_.Append(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

void WebSocketClient::Close(int timeout_ms) {
  if (!stream_) return;
  // exchange lets only one caller send the close frame; a second Close, or one after the server
  // closed, just closes the stream.
  if (open_.exchange(false)) {
    static const char kNormalClosure[] = {'\x03', '\xE8'};
    SendFrame(kClose, std::string_view(kNormalClosure, 2));
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    std::string ignored;
    while (MsLeft(deadline) > 0) {
      // Anything but a further message (the server's close, or the end) finishes the wait.
      if (Receive(&ignored, MsLeft(deadline)) != ReceiveStatus::kMessage) break;
    }
  }
  stream_->Close();
}

void WebSocketClient::Abort() {
  open_.store(false);
  if (stream_) stream_->Close();
}

std::string WebSocketClient::error() const {
  MutexLock lock(&error_mutex_);
  return error_;
}

// Always returns false, so callers can write return Fail(...).
bool WebSocketClient::Fail(std::string reason) {
  MutexLock lock(&error_mutex_);
  error_ = std::move(reason);
  return false;
}

}  // namespace zorvi::page
