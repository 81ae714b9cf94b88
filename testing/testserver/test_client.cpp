/*
 * Builds request texts in the engine's header order, sends them over loopback, and reads answers
 * framed by Content-Length. ReadResponse keeps a caller-owned buffer across calls, so bytes past
 * one answer wait there for the next call; Exchange wraps one connect, send and read.
 * RunningServer starts an in-process Server on ephemeral ports and collects its log lines through
 * a callback that holds a shared_ptr to the guarded Log.
 */
#include "testing/testserver/test_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "testing/loopback.h"

namespace zorvi::testserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string EngineRequestStart(std::string_view method, std::string_view host,
                               std::string_view path, bool proxy) {
  std::string text(method);
  text += ' ';
  if (proxy) text += "http://" + std::string(host);
  if (path.empty() || path.front() != '/') text += '/';
  text += path;
  text +=
      " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
      "User-Agent: Mozilla/4.0 (Varnaquil)\r\n";
  text += "Host: " + std::string(host) + "\r\n";
  return text;
}

int MsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// One recv with a wait: -1 on time-out or error, 0 when closed, else the bytes appended.
long ReceiveSome(int fd, std::string* buffer, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  char chunk[65536];
  ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
  if (n > 0) buffer->append(chunk, static_cast<size_t>(n));
  // A reset returns 0 so callers treat it like an orderly close; other errors give -1, the same as
  // a time-out.
  if (n < 0 && errno == ECONNRESET) return 0;  // a reset ends the connection like a close
  return n;
}

bool ParseHead(std::string_view head, RawResponse* out) {
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // The status is the three characters at offset 9, e.g. "HTTP/1.1 200 OK" gives 200; a line
  // shorter than 12 cannot hold them.
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) return false;
  out->status = std::stoi(std::string(status_line.substr(9, 3)));
  out->headers.clear();
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    // A line without a colon is skipped rather than failing the whole parse.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

std::string EngineGet(std::string_view host, std::string_view path, std::string_view uid,
                      bool proxy) {
  std::string text = EngineRequestStart("GET", host, path, proxy);
  if (!uid.empty()) text += "Cookie: uid=" + std::string(uid) + "\r\n";
  text += "\r\n";
  return text;
}

std::string EnginePost(std::string_view host, std::string_view path, std::string_view body,
                       std::string_view uid) {
  std::string text = EngineRequestStart("POST", host, path, false);
  if (!uid.empty()) text += "Cookie: uid=" + std::string(uid) + "\r\n";
  text += "Content-type: text/plain\r\nContent-Length:";
  // The length is the body's byte count, e.g. body "abc" gives "Content-Length: 3".
  text += " " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

bool ReadResponse(int fd, std::string* buffer, RawResponse* out, int timeout_ms, bool head_only) {
  *out = RawResponse();
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t head_end;
  while ((head_end = buffer->find("\r\n\r\n")) == std::string::npos) {
    if (ReceiveSome(fd, buffer, MsLeft(deadline)) <= 0) return false;
  }
  RawResponse parsed;
  if (!ParseHead(std::string_view(*buffer).substr(0, head_end), &parsed)) return false;
  size_t length = 0;
  if (const std::string* text = parsed.Header("Content-Length"); text != nullptr) {
    length = std::stoul(*text);
  }
  // A HEAD answer and a 100 Continue carry no body even with Content-Length, so length becomes 0
  // and whatever follows stays in the buffer for the next call.
  if (head_only || parsed.status == 100) length = 0;
  size_t body_start = head_end + 4;
  while (buffer->size() < body_start + length) {
    if (ReceiveSome(fd, buffer, MsLeft(deadline)) <= 0) return false;
  }
  parsed.body = buffer->substr(body_start, length);
  // Erasing from the front leaves later bytes at index 0, where the next call's search for the
  // blank line begins.
  buffer->erase(0, body_start + length);
  *out = std::move(parsed);
  return true;
}

RawResponse Exchange(uint16_t port, std::string_view request, int timeout_ms) {
  zorvi::testing::UniqueFd fd = zorvi::testing::ConnectLoopback(port);
  RawResponse response;
  if (!SendBytes(fd.get(), request)) return response;
  std::string buffer;
  // A failed read leaves response at its defaults with status 0, which is how callers see that no
  // answer came.
  ReadResponse(fd.get(), &buffer, &response, timeout_ms);
  return response;
}

bool SendBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadUntilClosed(int fd, std::string* out, int timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    long n = ReceiveSome(fd, out, MsLeft(deadline));
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

RunningServer::RunningServer(ServerSettings settings) : log_(std::make_shared<Log>()) {
  // Port 0 asks the system for a free port, read back after Start through http_port().
  settings.port = 0;
  settings.quiet = false;
  // The admin listener too, on a free port, unless the test placed it.
  if (!settings.admin.listen) settings.admin.listen = 0;
  // The lambda holds its own shared_ptr to the Log, so the Log outlives this object as long as the
  // callback does.
  settings.log = [log = log_](std::string_view line) {
    MutexLock lock(&log->mutex);
    log->lines.emplace_back(line);
  };
  server_ = std::make_unique<Server>(std::move(settings));
  std::string error;
  if (!server_->Start(&error)) throw std::runtime_error("test server did not start: " + error);
  port_ = server_->http_port();
  admin_port_ = server_->admin_port();
}

RunningServer::~RunningServer() {
  server_->Stop();
}

std::vector<std::string> RunningServer::log_lines() const {
  MutexLock lock(&log_->mutex);
  return log_->lines;
}

}  // namespace zorvi::testserver::testing
