#include "agent/varn_test_instance.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "agent/agent_state.h"
#include "agent/engine_error_message.h"
#include "agent/run_sequence.h"
#include "agent/version_negotiation.h"
#include "base/utf8.h"
#include "engine/engine_handle.h"
#include "engine/net/socket.h"
#include "engine/status_codes.h"
#include "platform/agent_log.h"
#include "platform/clock.h"
#include "platform/name_lookup.h"

namespace zorvi::agent {
namespace {

constexpr const char* kUnknownTypeMessages[] = {"%%010100010201020000", "%%010100010701020000",
                                                "%%010100012001020000"};

// Closed connections remembered for their one log line.
constexpr size_t kClosedIdsKept = 1024;

}  // namespace

VarnTestInstance::VarnTestInstance(OutgoingRouter router, TestRegistry registry)
    : router_(std::move(router)),
      registry_(std::move(registry)),
      origin_lookup_(platform::LookUpAddresses),
      target_lookup_(engine::LookUpIpv4) {}

VarnTestInstance::~VarnTestInstance() {
  stopping_.store(true);
  workers_.JoinAll();
}

void VarnTestInstance::SetLogUploader(std::string log_server, LogUploader uploader) {
  log_server_ = std::move(log_server);
  log_uploader_ = std::move(uploader);
}

void VarnTestInstance::HandlePageMessage(int connection_id, std::string_view text) {
  if (connection_id < 1) {
    const std::string shown(text);
    platform::AgentLog("\nHandle Message = %s without WebSocket\n", shown.c_str());
    return;
  }
  const ConnectionRecord record = records_.Get(connection_id);
  // Whatever the page's requests contact from this thread (a log upload) meets its rule.
  const engine::ScopedAddressGate page_gate(GateOf(connection_id));
  platform::AgentLog("\nMessage = %s\n", RoutedText(connection_id, text).c_str());
  // Text without the marker gets that one line and no more.
  if (text.find("!!") == std::string_view::npos) return;
  std::string why;
  const std::optional<PageMessage> message = ReadPageMessage(connection_id, text, &why);
  if (!message) {
    platform::AgentLog("Page message dropped (%s)\n", why.c_str());
    return;
  }
  Dispatch(record, *message);
}

void VarnTestInstance::Dispatch(const ConnectionRecord& record, const PageMessage& message) {
  const PageHeader& h = message.header;
  const int id = record.socket_id;
  if (h.type == "08") {
    SendMessage(id, "%%010100110008020000" + CurrentCodes());
  } else if (h.type == "09") {
    HandleVersionMessage(*this, record, h);
  } else if (h.type == "10") {
    SelectServer(id, h.field1, h.field2 + "&cci=yes");
    SetCurrentCodes("00", "10");
  } else if (h.type == "11") {
    if (file_handler_) {
      file_handler_(*this, record, h.field2);
    } else {
      platform::AgentLog("File request not available: %s\n", h.field2.c_str());
    }
  } else if (h.type == "12") {
    StartTest(record, message);
  } else if (h.type == "13") {
    SendPreparedText(id);
  } else if (h.type == "14") {
    DelayedEcho(id, h);
  } else if (h.type == "99") {
    SendMessage(id, std::string("%%010100099901020000") + kVersionText);
  }
}

void VarnTestInstance::StartTest(const ConnectionRecord& record, const PageMessage& message) {
  if (stopping_.load()) {
    RefuseTest(record.socket_id, engine::kErrTerminated);
    return;
  }
  // The test runs with what its page has settled so far; the request's own fields are read
  // here, once.
  const TestRequest request(this, message.text, record.proxy_flag, record.socket_id,
                            records_.Version(record.socket_id).number);
  // The built-in server when the page names none: not the page's choice, so no list applies,
  // but the page may still not reach it when it is more private than the page.
  const bool named = !request.test_server.empty();
  if (!TargetAllowed(record.socket_id, named ? request.test_server : kDefaultTestServer,
                     "Test server", named)) {
    RefuseTest(record.socket_id, engine::kErrInvalidParameter);
    return;
  }
  const engine::AddressGatePtr gate = GateOf(record.socket_id);
  if (test_threads_.fetch_add(1) >= kMaxWaitingTests) {
    test_threads_.fetch_sub(1);
    platform::AgentLog("Test refused: another test is running\n");
    RefuseTest(record.socket_id, engine::kErrBusy);
    return;
  }
  SetCurrentCodes("00", "13");
  if (!workers_.Start([this, request, gate] {
        RunInSlot(request, gate);
        test_threads_.fetch_sub(1);
      })) {
    test_threads_.fetch_sub(1);
    platform::AgentLog("StartThread failed\n");
    RefuseTest(record.socket_id, engine::kErrThreadStart);
  }
}

void VarnTestInstance::RunInSlot(const TestRequest& request, const engine::AddressGatePtr& gate) {
  bool got_slot = false;
  {
    MutexLock lock(&slot_mutex_);
    got_slot = slot_free_.WaitFor(&slot_mutex_, std::chrono::milliseconds(kTestSlotWaitMs),
                                  [this]() REQUIRES(slot_mutex_) { return !slot_taken_; });
    if (got_slot) {
      slot_taken_ = true;
      slot_socket_id_ = request.socket_id;
    }
  }
  if (!got_slot) {
    platform::AgentLog("Test refused: another test is running\n");
    RefuseTest(request.socket_id, engine::kErrBusy);
    return;
  }
  // A page that went away while its request waited for the slot gets no test.
  if (records_.Find(request.socket_id)) {
    // The test's threads (the wrapper's, the engine's) set no gate of their own: while the
    // test holds the one slot, the default gate is its page's.
    engine::SetDefaultAddressGate(gate);
    {
      const engine::ScopedAddressGate test_gate(gate);
      TestThread(request);
    }
    engine::SetDefaultAddressGate(nullptr);
  } else {
    platform::AgentLog("Test not started: its page has gone\n");
  }
  MutexLock lock(&slot_mutex_);
  if (slot_page_gone_ && !stopping_.load()) engine::ResumeEngine();
  slot_page_gone_ = false;
  slot_socket_id_ = -1;
  slot_taken_ = false;
  slot_free_.NotifyOne();
}

void VarnTestInstance::RefuseTest(int socket_id, int32_t error) {
  SendMessage(socket_id, EngineErrorMessage(error));
  for (const char* m : kUnknownTypeMessages) SendMessage(socket_id, m);
}

void VarnTestInstance::TestThread(const TestRequest& request) {
  const TestType* type = registry_.Find(request.test_type);
  if (type == nullptr) {
    for (const char* m : kUnknownTypeMessages) SendMessage(request.socket_id, m);
    return;
  }
  SetCurrentTestCode(type->code);
  std::unique_ptr<CVarnTest> test = type->factory(request);
  if (test) test->Run();
}

void VarnTestInstance::DelayedEcho(int socket_id, const PageHeader& h) {
  // A delay that is not a number, or is negative, answers at once; a page cannot hold a
  // connection's thread for longer than kMaxEchoDelayMs.
  int32_t delay = std::clamp<int32_t>(DecimalOr(h.field1, 0), 0, kMaxEchoDelayMs);
  const std::string number = std::to_string(DecimalOr(h.field2, 0));
  // The wait holds up this connection only; it is cut short when the agent stops, so that
  // stopping never waits for a page's delay.
  while (delay > 0 && !stopping_.load()) {
    const int32_t slice = std::min<int32_t>(delay, 100);
    platform::SleepMs(static_cast<uint32_t>(slice));
    delay -= slice;
  }
  SendMessage(socket_id, "%%010100110014020000" + number);
}

void VarnTestInstance::SendPreparedText(int socket_id) {
  std::ifstream in("test.txt", std::ios::binary);
  if (!in) return;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A text frame carries UTF-8 only; a file in Latin-1 is sent as the same characters.
  SendMessage(socket_id, ToValidUtf8(content));
}

void VarnTestInstance::SelectServer(int socket_id, std::string_view field1,
                                    std::string_view field2) {
  const size_t dh = field2.find("dh=");
  const size_t mh = field2.find("mh=");
  // The server runs from its key to "&cci", which the caller always appends.
  auto between = [&](size_t start) -> std::string {
    if (start == std::string_view::npos) return "";
    start += 3;
    size_t end = field2.find("&cci", start);
    if (end == std::string_view::npos) end = field2.size();
    return std::string(field2.substr(start, end - start));
  };
  std::string server;
  if (mh != std::string_view::npos) {
    server = between(mh);
  } else if (field1.find('*') != std::string_view::npos) {
    server = between(dh);
  } else {
    server = std::string(field1);
  }
  if (!server.empty() && !TargetAllowed(socket_id, server, "Test server")) return;
  records_.SetServer(socket_id, server);
  platform::AgentLog("Server to use for HTTP Gets: %s\n", server.c_str());
}

void VarnTestInstance::SendMessage(int socket_id, const std::string& text) {
  std::optional<ConnectionRecord> record = records_.Find(socket_id);
  if (!record) {
    {
      MutexLock lock(&closed_mutex_);
      if (closed_ids_.erase(socket_id) > 0) {
        platform::AgentLog("Connection %d has closed; its messages are dropped\n", socket_id);
        return;
      }
    }
    // A connection without a record (it sent nothing that made one): the listeners deliver
    // it if it is still open, with nothing of any other connection's settings.
    record = ConnectionRecord{"", 0, socket_id, platform::NowSeconds()};
  }
  SendToSession(*record, text);
}

void VarnTestInstance::ConnectionOpened(int socket_id, const PageOrigin& origin) {
  std::optional<AddressSpace> space;
  if (origin.present) space = OriginSpace(origin.host, origin_lookup_);
  auto reach = std::make_shared<const PageReach>(space, allowed_servers_);
  platform::AgentLog("Connection %d: origin %s\n", socket_id,
                     space ? AddressSpaceName(*space) : "none");
  MutexLock lock(&reach_mutex_);
  reach_.insert_or_assign(socket_id, std::move(reach));
}

std::shared_ptr<const PageReach> VarnTestInstance::ReachOf(int socket_id) const {
  {
    MutexLock lock(&reach_mutex_);
    const auto it = reach_.find(socket_id);
    if (it != reach_.end()) return it->second;
  }
  return std::make_shared<const PageReach>(std::nullopt, allowed_servers_);
}

engine::AddressGatePtr VarnTestInstance::GateOf(int socket_id) const {
  std::shared_ptr<const PageReach> reach = ReachOf(socket_id);
  if (reach->unrestricted()) return engine::OpenAddressGate();
  return reach;
}

bool VarnTestInstance::TargetAllowed(int socket_id, std::string_view server, const char* what,
                                     bool list_applies) const {
  const std::shared_ptr<const PageReach> reach = ReachOf(socket_id);
  const TargetCheck check = reach->Check(server, list_applies, target_lookup_);
  if (check.verdict == TargetVerdict::kAllowed) return true;
  const std::string text = RefusalText(what, ToValidUtf8(server), check, reach->origin());
  platform::AgentWarning("%s\n", text.c_str());
  return false;
}

void VarnTestInstance::ConnectionClosed(int socket_id) {
  records_.Remove(socket_id);
  {
    MutexLock lock(&reach_mutex_);
    reach_.erase(socket_id);
  }
  {
    MutexLock lock(&slot_mutex_);
    if (slot_taken_ && slot_socket_id_ == socket_id && !slot_page_gone_) {
      platform::AgentLog("Page has gone: its test is terminated\n");
      slot_page_gone_ = true;
      engine::TerminateAllTests();
    }
  }
  MutexLock lock(&closed_mutex_);
  closed_ids_.insert(socket_id);
  if (closed_ids_.size() > kClosedIdsKept) closed_ids_.erase(closed_ids_.begin());
}

void VarnTestInstance::BeginStop() {
  // Under the slot's lock, so that the end of a test whose page went away cannot let the
  // engine resume after this.
  MutexLock lock(&slot_mutex_);
  stopping_.store(true);
  engine::TerminateAllTests();
}

bool VarnTestInstance::ServerAllowed(std::string_view server) const {
  return allowed_servers_->empty() || allowed_servers_->Allows(server);
}

bool VarnTestInstance::TryBeginFileRequest() {
  size_t running = file_requests_.load();
  do {
    if (running >= kMaxFileRequests) return false;
  } while (!file_requests_.compare_exchange_weak(running, running + 1));
  return true;
}

void VarnTestInstance::SendToSession(const ConnectionRecord& record, const std::string& text) {
  if (log_uploader_ && !log_server_.empty() && record.server == log_server_) {
    platform::AgentLog("\nMessage to Log %s\n", text.c_str());
    // The log server is told which connection the message went to.
    log_uploader_(record, RoutedText(record.socket_id, text));
  }
  if (router_) router_(record.socket_id, text);
  records_.Touch(record.socket_id);
}

}  // namespace zorvi::agent
