/*
 * Implements the HTTP test fixtures declared alongside. HttpTestServer's constructor binds and
 * listens, then starts a thread that runs Run, which polls the listener and passes each accepted
 * client to Serve. Serve reads the request with ReadRequest, appends it to requests_ under mutex_,
 * wakes WaitForRequests through changed_, then writes the handler's pieces with SendAll.
 * PathHttpServer installs Next as that handler, so replies_ is read on the server thread while
 * tests fill it from theirs, both under its mutex_. ScriptedConnector's connector consumes
 * scripts_ through the index next_ and records every attempt in connections_.
 */
#include "testing/http/http_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "base/decimal.h"
#include "engine/engine_config.h"
#include "engine/engine_log.h"
#include "engine/net/http_text.h"
#include "platform/clock.h"

namespace zorvi::engine::testing {
namespace {

using zorvi::testing::UniqueFd;

// Reads one request: the headers and as many body bytes as Content-Length names. Gives up after
// a few seconds so that a broken client cannot hang the fixture.
std::string ReadRequest(int fd) {
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // npos means the blank line ending the headers has not been seen yet, so the target size is
  // still unknown.
  size_t want = std::string::npos;
  while (std::chrono::steady_clock::now() < deadline) {
    if (want == std::string::npos) {
      size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The offset 17 below is the length of "\r\nContent-Length:", which skips to the value; a
        // missing or unparsable value counts as a body of 0.
        size_t at = FindNoCase(std::string_view(request).substr(0, end), "\r\nContent-Length:");
        int32_t length = 0;
        if (at != std::string::npos) {
          length = ParseDecimalIn<int32_t>(std::string_view(request).substr(at + 17), 0, INT32_MAX)
                       .value_or(0);
        }
        // Example: with the blank line at index 100 and Content-Length 10, want is 100 + 4 + 10 =
        // 114 bytes.
        want = end + 4 + static_cast<size_t>(length);
      }
    }
    if (want != std::string::npos && request.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the loop recheck the deadline instead of blocking in recv.
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    // On peer close or error, whatever has arrived so far is returned as the request.
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE; on any
    // failure the rest is dropped silently.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

HttpTestReply Reply(std::string bytes) {
  HttpTestReply reply;
  reply.pieces.push_back(std::move(bytes));
  return reply;
}

std::string HttpAnswer(const std::string& status_line, const std::string& body,
                       const std::string& extra_headers) {
  // Example: ("200 OK", "abc") gives "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"; each extra
  // header must end in its own "\r\n".
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

HttpTestServer::HttpTestServer(Handler handler, const std::string& address, uint16_t port)
    : handler_(std::move(handler)), address_(address) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("bad address " + address);
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("bind " + address + " failed: " + std::strerror(errno));
  }
  if (listen(fd.get(), 16) != 0) throw std::runtime_error("listen failed");
  socklen_t len = sizeof(addr);
  // With port 0 the kernel picks the port, so it is read back from the bound socket.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = std::move(fd);
  // The thread starts last, after listener_ and port_ are set, because Run reads listener_ at
  // once.
  thread_ = std::thread([this] { Run(); });
}

HttpTestServer::~HttpTestServer() {
  // Run sees the flag within one 20 ms poll and Serve between pieces; held connections close when
  // held_ is destroyed.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::string HttpTestServer::host_text() const {
  return address_ + ":" + std::to_string(port_);
}

std::vector<std::string> HttpTestServer::requests() const {
  MutexLock lock(&mutex_);
  return requests_;
}

size_t HttpTestServer::request_count() const {
  MutexLock lock(&mutex_);
  return requests_.size();
}

bool HttpTestServer::WaitForRequests(size_t n, int timeout_ms) const {
  MutexLock lock(&mutex_);
  return changed_.WaitFor(&mutex_, std::chrono::milliseconds(timeout_ms),
                          [&]() REQUIRES(mutex_) { return requests_.size() >= n; });
}

void HttpTestServer::Run() {
  while (!stop_.load()) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Clients are served one at a time on this thread, so a slow handler or a long pause delays
    // the next accept.
    if (client.valid()) Serve(std::move(client));
  }
}

void HttpTestServer::Serve(UniqueFd fd) {
  std::string request = ReadRequest(fd.get());
  {
    MutexLock lock(&mutex_);
    // The request is recorded and waiters woken before the handler runs, so a test sees it even
    // while the reply is still pending.
    requests_.push_back(request);
  }
  changed_.NotifyAll();
  HttpTestReply reply = handler_(request);
  for (size_t i = 0; i < reply.pieces.size() && !stop_.load(); ++i) {
    if (i > 0 && reply.pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
    }
    SendAll(fd.get(), reply.pieces[i]);
  }
  // A held descriptor stays open in held_ until the server is destroyed; otherwise it closes when
  // fd goes out of scope, ending the reply.
  if (reply.hold_open) {
    MutexLock lock(&mutex_);
    held_.push_back(std::move(fd));
  }
}

PathHttpServer::PathHttpServer()
    : server_([this](const std::string& request) { return Next(PathOf(request)); }) {}

std::string PathHttpServer::PathOf(const std::string& request) {
  size_t start = request.find(' ');
  if (start == std::string::npos) return {};
  size_t end = request.find(' ', start + 1);
  // A request with no space gives an empty path; with only one space the path runs to the end of
  // the request.
  return request.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

void PathHttpServer::Answer(const std::string& path, HttpTestReply reply) {
  MutexLock lock(&mutex_);
  replies_[path].push_back(std::move(reply));
}

void PathHttpServer::AnswerAlways(const std::string& path, std::string bytes) {
  MutexLock lock(&mutex_);
  // Replacing the queue with a single entry makes it repeat, because Next never pops the last
  // reply.
  replies_[path] = {Reply(std::move(bytes))};
}

void PathHttpServer::AnswerServerConfig(const std::string& config_body) {
  // These append to any replies already queued for the paths, so earlier ones are used first.
  Answer("/plimsek/PlimsekServer/pkz", HttpAnswer("200 OK", config_body));
  Answer("/plimsek/PlimsekServer/rtapass", HttpAnswer("200 OK", "password"));
  Answer("/plimsek/PlimsekServer/acmcaps", HttpAnswer("200 OK", "acmver=1\n"));
}

HttpTestReply PathHttpServer::Next(const std::string& path) {
  MutexLock lock(&mutex_);
  auto it = replies_.find(path);
  if (it == replies_.end() || it->second.empty()) return Reply(HttpAnswer("404 Not Found", ""));
  HttpTestReply reply = it->second.front();
  // Only a queue with more than one reply is popped, so the last one keeps answering.
  if (it->second.size() > 1) it->second.pop_front();
  return reply;
}

std::vector<std::string> PathHttpServer::RequestsFor(const std::string& path) const {
  std::vector<std::string> out;
  for (const std::string& r : server_.requests()) {
    if (PathOf(r) == path) out.push_back(r);
  }
  return out;
}

int ClockedStream::Read(void* buffer, size_t size, int timeout_ms) {
  int n = inner_->Read(buffer, size, timeout_ms);
  // Only a timed-out read (0) with a positive wait sleeps; data, end and failure returns come back
  // at once.
  if (n == 0 && timeout_ms > 0) platform::SleepMs(static_cast<uint32_t>(timeout_ms));
  return n;
}

void ScriptedConnector::Queue(std::string answer, bool end_input, size_t max_chunk) {
  scripts_.push_back(Script{false, std::move(answer), end_input, max_chunk});
}

void ScriptedConnector::QueueRefusal() {
  scripts_.push_back(Script{true, {}, true, 0});
}

HttpConnector ScriptedConnector::Connector() {
  return [this](const std::string& host, int port,
                HttpResponse* /*response*/) -> std::unique_ptr<platform::Stream> {
    Connection c{host, port, nullptr};
    // Past the end of the script every connection is refused, and next_ keeps counting.
    Script script = next_ < scripts_.size() ? scripts_[next_] : Script{true, {}, true, 0};
    ++next_;
    if (script.refuse) {
      // Refusals are recorded too, with a null stream, so connection indexes follow the order of
      // attempts.
      connections_.push_back(c);
      return nullptr;
    }
    c.stream = std::make_shared<zorvi::testing::ScriptedStream>();
    c.stream->SetMaxChunk(script.max_chunk);
    c.stream->QueueInput(script.answer);
    if (script.end_input) c.stream->EndInput();
    connections_.push_back(c);
    // The stream is shared between connections_, which later reads its writes, and the returned
    // ClockedStream.
    return std::make_unique<ClockedStream>(c.stream);
  };
}

std::string ScriptedConnector::Written(size_t i) const {
  // Out-of-range indexes and refused connections give an empty string.
  if (i >= connections_.size() || !connections_[i].stream) return {};
  return connections_[i].stream->written();
}

void UseProxySettings(const std::string& host, int port, const std::string& user,
                      const std::string& pass) {
  SetConfigDirectory(nullptr);
  // Starting from the default record leaves every field except the four proxy ones at its default;
  // a port outside 0..65535 wraps when cast to uint16_t.
  ConfigRecord record = GlobalConfig().DefaultRecord();
  WriteConfigText(&record, cfg::kProxyHost, cfg::kProxyHostSize, host);
  WriteConfigU16(&record, cfg::kProxyPort, static_cast<uint16_t>(port));
  WriteConfigText(&record, cfg::kProxyUser, cfg::kProxyUserSize, user);
  WriteConfigText(&record, cfg::kProxyPass, cfg::kProxyPassSize, pass);
  HBRAWriteCfg(record);
}

void UseNoProxy() {
  UseProxySettings("", 0, "", "");
}

std::string EngineLogText() {
  return GlobalEngineLog().Text();
}

}  // namespace zorvi::engine::testing
