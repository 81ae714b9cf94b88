/*
 * Starts the agent inside the test process on a random pair of free loopback ports, and wraps a
 * page WebSocket client with helpers for sending requests and collecting answers. RunningAgent
 * sets the program-directory and lock-file environment variables to its temporary directory. It
 * then picks the port, lets the caller adjust the settings, starts the agent, and polls until both
 * listeners report a port. Stop and the destructor share the running_ flag, so the agent is
 * stopped at most once. PageConnection::Until builds on Next and passes it the time still left
 * before a single deadline.
 */
#include "tests/e2e/agent_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "host/agent_host.h"
#include "page/page_message.h"

namespace zorvi::e2e {
namespace {

bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The seed mixes the pid with the steady clock, so test processes started together draw different
// sequences. p + 2 is checked too because the secure listener uses plain port + 2. After 200 draws
// from 20000–60000 without a free pair, this throws.
int FreePortPair() {
  std::mt19937 rng(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int p = pick(rng);
    if (PortFree(p) && PortFree(p + 2)) return p;
  }
  throw std::runtime_error("no free port pair");
}

RunningAgent::RunningAgent(const std::function<void(host::AgentSettings*)>& adjust) {
  // setenv with overwrite 1 changes the whole process's environment, and it must happen before
  // StartSoftwareAgent reads it.
  setenv("ZORVI_PROGRAM_DIR", dir_.path().c_str(), 1);
  setenv("ZORVI_LOCK_FILE", dir_.File("zorvi.lock").c_str(), 1);
  settings_.port = FreePortPair();
  // adjust runs after the port is chosen, so it may also replace the port.
  if (adjust) adjust(&settings_);
  if (host::StartSoftwareAgent(&settings_) != 0) throw std::runtime_error("agent did not start");
  running_ = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s, because the agent may report its listeners only after
  // StartSoftwareAgent returns.
  while (host::PlainListenerPort() == 0 || host::SecureListenerPort() == 0) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("agent not listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunningAgent::~RunningAgent() {
  Stop();
}

void RunningAgent::Stop() {
  // The flag is cleared before stopping, so an explicit Stop followed by the destructor stops the
  // agent once.
  if (!running_) return;
  running_ = false;
  host::StopSoftwareAgent();
}

std::string RunningAgent::url(bool secure) const {
  return std::string(secure ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(secure ? secure_port() : plain_port()) + "/";
}

bool PageConnection::Connect(const std::string& url) {
  return client_.Connect(url);
}

bool PageConnection::ConnectAs(const std::string& url, const std::string& origin) {
  page::ClientOptions options;
  options.origin = origin;
  return client_.Connect(url, options);
}

bool PageConnection::SendRequest(int type, int code, const std::string& field1,
                                 const std::string& field2) {
  // An empty field2 becomes nullopt, so no second field is passed. If building fails, the && skips
  // the send and false is returned.
  std::optional<std::string> m = page::BuildPageRequest(
      type, code, field1, field2.empty() ? std::nullopt : std::optional<std::string_view>(field2));
  return m && client_.SendText(*m);
}

std::optional<std::string> PageConnection::Next(int timeout_ms) {
  std::string text;
  // A time-out or any receive status other than a message yields nullopt.
  if (client_.Receive(&text, timeout_ms) != page::ReceiveStatus::kMessage) return std::nullopt;
  return text;
}

// The remaining time is recomputed before each Next. With 10000 ms and 3 s already spent, Next
// gets about 7000. The loop ends at the deadline, on the first missing message, or after the
// message that satisfies done, which is kept.
std::vector<std::string> PageConnection::Until(const std::function<bool(const std::string&)>& done,
                                               int timeout_ms) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::optional<std::string> m = Next(static_cast<int>(left.count()));
    if (!m) break;
    got.push_back(*m);
    if (done(*m)) break;
  }
  return got;
}

}  // namespace zorvi::e2e
