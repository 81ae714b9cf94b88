#include "host/agent_host.h"

#include <memory>

#include "agent/agent_state.h"
#include "agent/file_transfer.h"
#include "agent/proxy_log.h"
#include "agent/varn_test_instance.h"
#include "agent/wrappers/standard_tests.h"
#include "base/thread_annotations.h"
#include "engine/engine_config.h"
#include "engine/engine_handle.h"
#include "platform/agent_log.h"
#include "platform/host_identity.h"
#include "wsserver/connection_registry.h"
#include "wsserver/origin.h"
#include "wsserver/web_server.h"

namespace zorvi::host {
namespace {

struct Agent {
  std::shared_ptr<agent::VarnTestInstance> instance;
  // Both listeners' connections, by id: where every reply is delivered.
  std::shared_ptr<wsserver::ConnectionRegistry> connections;
  std::shared_ptr<wsserver::WebServer> plain;
  std::shared_ptr<wsserver::WebServer> secure;
};

Mutex g_mutex;
Agent& Current() REQUIRES(g_mutex) {
  static auto* agent = new Agent();
  return *agent;
}

}  // namespace

int StartSoftwareAgent(AgentSettings* settings) {
  const std::string directory = platform::ProgramDirectory();
  engine::SetConfigDirectory(directory.c_str());
  engine::ResumeEngine();
  ReadSettingsFile(directory + "/" + kSettingsFileName, settings);
  // An entry that is no origin would never match a page: the operator meant something else.
  for (const std::string& origin : settings->allowed_origins) {
    if (!wsserver::NormaliseOrigin(origin)) {
      platform::AgentWarning("allow-origin \"%s\" is not an origin (scheme://host[:port])\n",
                             origin.c_str());
      return -1;
    }
  }
  if (!settings->allowed_origins.empty() || !settings->allowed_servers.empty()) {
    platform::AgentLog("Allowed page origins: %zu, allowed test servers: %zu\n",
                       settings->allowed_origins.size(), settings->allowed_servers.size());
  }

  agent::TestRegistry registry;
  agent::wrappers::RegisterStandardTests(&registry);
  auto instance =
      std::make_shared<agent::VarnTestInstance>(RouteOutgoingMessage, std::move(registry));
  instance->SetFileRequestHandler(agent::StartFileRequest);
  instance->SetAllowedServers(settings->allowed_servers);
  if (const std::string log_server = agent::ConfiguredLogServer(); !log_server.empty()) {
    instance->SetLogUploader(
        log_server, [log_server](const agent::ConnectionRecord&, const std::string& routed) {
          agent::UploadLogMessage(log_server, routed);
        });
  }
  // The registry is in place before either listener exists: each accepts pages at once, and
  // the secure one's TLS set-up takes a while, during which a page on the plain port must
  // already hear its answers.
  auto connections = std::make_shared<wsserver::ConnectionRegistry>();
  {
    MutexLock lock(&g_mutex);
    Current().instance = instance;
    Current().connections = connections;
  }
  platform::AgentLog("Starting Websocket Server on port %d\n", settings->port);
  auto plain = std::make_shared<wsserver::WebServer>(
      settings->port, false, kListenAddress, RouteIncomingMessage, RouteConnectionClosed,
      settings->allowed_origins, connections, RouteConnectionOpened);
  {
    MutexLock lock(&g_mutex);
    Current().plain = std::move(plain);
  }
  settings->secure_port = settings->port + 2;
  platform::AgentLog("Starting Websocket Server on port %d\n", settings->secure_port);
  auto secure = std::make_shared<wsserver::WebServer>(
      settings->secure_port, true, kListenAddress, RouteIncomingMessage, RouteConnectionClosed,
      settings->allowed_origins, connections, RouteConnectionOpened);
  {
    MutexLock lock(&g_mutex);
    Current().secure = std::move(secure);
  }
  // One write, so that a listener's own start line cannot fall between the two.
  platform::AgentLog("StartSoftwareAgent\nZorvi Version %i.%i\n", agent::kVersionMajor,
                     agent::kVersionMinor);
  return 0;
}

int StopSoftwareAgent() {
  platform::AgentLog("StopSoftwareAgent\n");
  std::shared_ptr<agent::VarnTestInstance> instance;
  std::shared_ptr<wsserver::WebServer> plain, secure;
  {
    // No new page message reaches the instance from here on; replies still find their
    // connections through the registry until the listeners have stopped.
    MutexLock lock(&g_mutex);
    instance = std::move(Current().instance);
    plain = std::move(Current().plain);
    secure = std::move(Current().secure);
  }
  // Tests and file transfers end first, while the listeners still run, so that a page still
  // connected hears that its test was terminated; a delaying connection thread lets go too.
  if (instance) {
    instance->BeginStop();
    if (!instance->WaitForWorkers(kStopGraceMs)) {
      platform::AgentLog("Tests still running after %d ms; stopping anyway\n", kStopGraceMs);
    }
  }
  // Listeners next: once their session threads are joined no message can reach the instance.
  for (auto* server : {&plain, &secure}) {
    if (*server) (*server)->Stop();
    server->reset();
  }
  {
    MutexLock lock(&g_mutex);
    Current().connections.reset();
  }
  // The last reference: waits for running tests and file transfers, whose messages to pages
  // now find no listener and are dropped.
  instance.reset();
  return 0;
}

void RouteIncomingMessage(int connection_id, std::string_view text) {
  std::shared_ptr<agent::VarnTestInstance> instance;
  {
    MutexLock lock(&g_mutex);
    instance = Current().instance;
  }
  if (instance) instance->HandlePageMessage(connection_id, text);
}

void RouteConnectionOpened(int connection_id, std::string_view origin) {
  std::shared_ptr<agent::VarnTestInstance> instance;
  {
    MutexLock lock(&g_mutex);
    instance = Current().instance;
  }
  if (!instance) return;
  agent::PageOrigin page;
  page.present = !origin.empty();
  // An Origin that is no origin ("null" from a sandboxed page or a file) names no host.
  if (const std::optional<std::string> normal = wsserver::NormaliseOrigin(origin)) {
    page.host = wsserver::OriginHost(*normal);
  }
  instance->ConnectionOpened(connection_id, page);
}

void RouteConnectionClosed(int connection_id) {
  std::shared_ptr<agent::VarnTestInstance> instance;
  {
    MutexLock lock(&g_mutex);
    instance = Current().instance;
  }
  if (instance) instance->ConnectionClosed(connection_id);
}

void RouteOutgoingMessage(int connection_id, const std::string& text) {
  std::shared_ptr<wsserver::ConnectionRegistry> connections;
  {
    MutexLock lock(&g_mutex);
    connections = Current().connections;
  }
  if (connections) connections->DeliverMessage(connection_id, text);
}

int PlainListenerPort() {
  MutexLock lock(&g_mutex);
  return Current().plain && Current().plain->bound() ? Current().plain->bound_port() : 0;
}

int SecureListenerPort() {
  MutexLock lock(&g_mutex);
  return Current().secure && Current().secure->bound() ? Current().secure->bound_port() : 0;
}

}  // namespace zorvi::host

namespace zorvi::host {

size_t ConnectionCount() {
  std::shared_ptr<agent::VarnTestInstance> instance = CurrentInstanceForTesting();
  return instance ? instance->records().size() : 0;
}

size_t RunningWorkers() {
  std::shared_ptr<agent::VarnTestInstance> instance = CurrentInstanceForTesting();
  return instance ? instance->running_workers() : 0;
}

std::shared_ptr<agent::VarnTestInstance> CurrentInstanceForTesting() {
  MutexLock lock(&g_mutex);
  return Current().instance;
}

}  // namespace zorvi::host
