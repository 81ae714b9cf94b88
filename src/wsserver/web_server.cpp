#include "wsserver/web_server.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/agent_log.h"
#include "platform/clock.h"
#include "platform/socket_api.h"
#include "platform/socket_startup.h"
#include "platform/stream.h"
#include "wsserver/origin.h"
#include "wsserver/parse_address.h"
#include "wsserver/tls_stream.h"

namespace zorvi::wsserver {
namespace {

std::once_flag g_process_setup;

// The allowed origins in their normal form; an entry that is no origin stays as given, which no
// page's origin can equal (the host refuses such entries before it starts a listener).
std::shared_ptr<const OriginList> NormalOrigins(OriginList origins) {
  for (std::string& entry : origins) entry = NormaliseOrigin(entry).value_or(entry);
  return std::make_shared<const OriginList>(std::move(origins));
}

}  // namespace

void SetTimerResolution() {
  platform::TimerCaps caps{};
  if (!platform::TimeGetDevCaps(&caps) ||
      !platform::TimeBeginPeriod(std::max<uint32_t>(caps.period_min, 1))) {
    platform::AgentLog("Failed to change timer resolution\n");
  }
}

WebServer::WebServer(int port, bool secure, std::string address, MessageRouter router,
                     ClosedObserver on_closed, OriginList origins,
                     std::shared_ptr<ConnectionRegistry> registry, OpenedObserver on_opened)
    : port_(port),
      secure_(secure),
      address_(std::move(address)),
      router_(std::move(router)),
      on_closed_(std::move(on_closed)),
      on_opened_(std::move(on_opened)),
      origins_(NormalOrigins(std::move(origins))),
      registry_(registry ? std::move(registry) : std::make_shared<ConnectionRegistry>()) {
  if (secure_) {
    platform::AgentLog("IP Address to listen on is %s\n", address_.c_str());
    platform::AgentLog("Initialize SSL\n");
    ctx_ = InitServerCTX();
    if (ctx_ && LoadCertificates(ctx_.get())) {
      platform::AgentLog("SSL Success\n");
    } else {
      platform::AgentWarning("SSL Failed to init\n");
      ctx_.reset();
      MarkDone();
      return;
    }
  }
  try {
    thread_ = std::thread(&WebServer::ListenLoop, this);
  } catch (const std::system_error&) {
    std::printf("StartThread failed\n");
    MarkDone();
  }
}

WebServer::~WebServer() {
  Stop();
}

void WebServer::ListenLoop() {
  std::call_once(g_process_setup, [] {
    platform::SocketLibraryStartup(2, 0);
    SetTimerResolution();
  });

  platform::UniqueSocket listener(platform::OpenSocket(platform::SocketKind::kTcp));
  if (!listener.valid()) {
    platform::AgentLog("Failed to create socket");
    MarkDone();
    return;
  }
  // Linux keeps a port busy while old connections linger in TIME_WAIT; the agent must be able
  // to listen again right after a restart. Another live listener still makes bind fail.
  platform::SetReuseAddress(listener.get(), true);

  platform::Ipv4Endpoint addr{0, static_cast<uint16_t>(port_)};
  uint8_t address[4] = {};
  // An address that does not parse, or a port that does not exist, would otherwise bind the
  // wildcard address or a different port; neither can ever succeed as asked, so no retrying.
  if (port_ < 0 || port_ > 65535 ||
      ParseAddress(platform::kAddressFamilyIpv4, address_.c_str(), address) != 1) {
    platform::AgentWarning("Webserver: bind failed on port %d\n", port_);
    SetStatus("Bind failed", -3);
    MarkDone();
    return;
  }

  // The first failure and the recovery go to standard error as well (a service's journal);
  // the retries every second only to the agent log.
  addr.address = (uint32_t{address[0]} << 24) | (uint32_t{address[1]} << 16) |
                 (uint32_t{address[2]} << 8) | uint32_t{address[3]};
  bool failed_before = false;
  while (!stop_.load()) {
    if (platform::BindSocket(listener.get(), addr) == 0) {
      platform::Ipv4Endpoint local{};
      if (platform::LocalEndpoint(listener.get(), &local)) bound_port_.store(local.port);
      if (failed_before) {
        platform::AgentWarning("WebServer active on port %d\n", bound_port_.load());
      } else {
        platform::AgentLog("WebServer active on port %d\n", bound_port_.load());
      }
      bound_.store(true);
      break;
    }
    if (failed_before) {
      platform::AgentLog("Webserver: bind failed on port %d\n", port_);
    } else {
      platform::AgentWarning("Webserver: bind failed on port %d\n", port_);
      failed_before = true;
    }
    const uint32_t since = platform::TimeGetTime();
    for (uint32_t slept = 0; slept < static_cast<uint32_t>(kBindRetryMs) && !stop_.load();
         slept = platform::TimeGetTime() - since) {
      // Without a wake-up descriptor, Stop is seen within kAcceptWaitMs.
      const int left = static_cast<int>(kBindRetryMs - slept);
      WaitForEvent(platform::kInvalidSocket, wake_.valid() ? left : std::min(left, kAcceptWaitMs));
    }
  }
  if (!bound_.load()) {
    SetStatus("Bind failed", -3);
    MarkDone();
    return;
  }

  if (platform::ListenSocket(listener.get(), kListenBacklog) != 0) {
    platform::AgentWarning("WebServer: listen failed\n");
    SetStatus("Listen failed", -4);
    MarkDone();
    return;
  }
  platform::AgentLog("HTTP server running OK\n");
  // Non-blocking, so that draining the pending connections never stops the reaping.
  platform::SetSocketNonBlocking(listener.get(), true);
  SetStatus("Active", 0);

  while (!stop_.load() && error_.load() == 0) {
    if (WaitForEvent(listener.get(), wake_.valid() ? -1 : kAcceptWaitMs)) {
      AcceptPending(listener.get());
    }
    Reap();
  }
  MarkDone();
}

void WebServer::Wake() const {
  wake_.Signal();
}

bool WebServer::WaitForEvent(platform::SocketHandle fd, int timeout_ms) const {
  // An invalid socket in the set (the listener not yet there, the wake-up not made) is passed
  // over by the wait.
  platform::PollEntry fds[2] = {{fd, platform::kPollIn, 0}, {wake_.handle(), platform::kPollIn, 0}};
  if (platform::PollSockets(fds, 2, timeout_ms) <= 0) return false;
  if (fds[1].revents != 0) wake_.Clear();
  return platform::IsValidSocket(fd) &&
         (fds[0].revents & (platform::kPollIn | platform::kPollErr | platform::kPollHup)) != 0;
}

void WebServer::AcceptPending(platform::SocketHandle listen_fd) {
  for (;;) {
    const platform::SocketHandle fd = platform::AcceptSocket(listen_fd);
    if (platform::IsValidSocket(fd)) {
      // Page messages are small and answered at once: without this, a reply written behind an
      // earlier small write (the TLS session tickets, say) waits for the peer's delayed ACK.
      platform::SetNoDelay(fd, true);
      AddSession(fd);
      continue;
    }
    const platform::SocketError error = platform::LastSocketError();
    if (error == platform::SocketError::kInterrupted ||
        error == platform::SocketError::kConnectionAborted) {
      continue;
    }
    if (error != platform::SocketError::kWouldBlock) {
      // Out of descriptors or memory: the connection stays pending, and the listening socket
      // stays readable; pause instead of spinning on it.
      platform::SleepMs(kAcceptWaitMs);
    }
    return;
  }
}

void WebServer::AddSession(platform::SocketHandle fd) {
  if (session_count() >= kMaxSessions) {
    platform::AgentLog("Webserver: %zu connections open, new connection closed\n", kMaxSessions);
    platform::UniqueSocket refused(fd);
    return;
  }
  platform::UniqueSocket owned(fd);
  const int id = registry_->NextId();
  if (id < 0) {
    platform::AgentLog("Webserver: no connection ids left, new connection closed\n");
    return;
  }
  std::shared_ptr<HttpServerSession> session;
  try {
    if (secure_) {
      std::unique_ptr<TlsStream> tls = TlsStream::Create(ctx_.get(), owned.Release());
      if (!tls) return;  // Create has closed the descriptor
      session =
          std::make_shared<HttpServerSession>(id, std::move(tls), router_, origins_, on_opened_);
    } else {
      auto stream = std::make_unique<platform::FdStream>(owned.get());
      owned.Release();  // the stream owns it now
      session =
          std::make_shared<HttpServerSession>(id, std::move(stream), router_, origins_, on_opened_);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for one more connection: this one goes (whoever holds the descriptor
    // closes it on the way out), the listener carries on.
    platform::AgentLog("Webserver: no memory for a new connection\n");
    return;
  }
  // Listed before it starts, so that an answer to its first message finds it.
  registry_->Add(this, session);
  // The session tells the listening thread when it has ended, so that it is reaped at once.
  if (!session->Start([this] { Wake(); })) Wake();
}

void WebServer::Reap() {
  // Taken back before they are destroyed, outside the registry's lock: Destroy joins a thread
  // whose router may be delivering right now.
  EndSessions(registry_->TakeFinished(this));
}

void WebServer::EndSessions(const ConnectionRegistry::Sessions& ended) {
  for (auto& session : ended) {
    session->Destroy();
    // Only now: the session's thread, and with it any message it was routing, is done.
    if (on_closed_) on_closed_(session->id());
  }
}

void WebServer::Stop() {
  MutexLock stop_lock(&stop_mutex_);
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  EndSessions(registry_->TakeAll(this));
  ctx_.reset();
}

bool WebServer::DeliverMessage(int connection_id, std::string_view text) {
  return registry_->DeliverMessage(connection_id, text, this);
}

bool WebServer::WaitUntilActive(int timeout_ms) const {
  MutexLock lock(&status_mutex_);
  status_changed_.WaitFor(&status_mutex_, std::chrono::milliseconds(timeout_ms),
                          [this]()
                              REQUIRES(status_mutex_) { return status_ == "Active" || done_; });
  return status_ == "Active";
}

std::string WebServer::status_text() const {
  MutexLock lock(&status_mutex_);
  return status_;
}

size_t WebServer::session_count() const {
  return registry_->Count(this);
}

void WebServer::SetStatus(const char* text, int error) {
  MutexLock lock(&status_mutex_);
  status_ = text;
  error_.store(error);
  status_changed_.NotifyAll();
}

void WebServer::MarkDone() {
  MutexLock lock(&status_mutex_);
  done_ = true;
  status_changed_.NotifyAll();
}

}  // namespace zorvi::wsserver
