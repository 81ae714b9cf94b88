// VarnTestInstance: the agent's one orchestrator.
//
// Every complete text message from a page arrives here with the id of its connection, on the
// thread of the connection that sent it. The instance keeps a record per connection, reads the
// message once into a PageMessage and answers the small requests at once (state, version
// exchange, server selection, delayed echo, version query, the prepared test text); a test
// request starts a test thread that builds the wrapper named by "testtype" and runs it.
// Everything sent to a page goes out through SendMessage, which hands it with the connection
// id to the outgoing router.
//
// Rules that keep pages apart and the machine safe:
// - One test at a time. The engine log (the audit text and every report's console section)
//   and the last-error cell are shared by the whole engine, so two tests at once would mix
//   their audits and reports. A test request waits up to
//   kTestSlotWaitMs for the running test to end (a page that sends its next request right
//   after the last message of the previous test is served); if the slot is still taken, or
//   kMaxWaitingTests requests wait already, it is answered with the engine's busy text ("The
//   test is busy. Please wait then refresh the page and try again.") and the three closing
//   messages of a test that did not run. The running test goes on untouched.
// - Messages go to the connection they belong to: connection ids never repeat, a closed
//   connection's record goes at once (ConnectionClosed), and what is still sent to it is
//   dropped (logged once), so a page that connects later inherits nothing: no progress, no
//   server choice, no proxy flag, no log upload.
// - At most kMaxFileRequests file requests run at once; beyond that a request is answered with
//   the file failure message (status 503). A type 14 delay is capped at kMaxEchoDelayMs.
// - A page reaches nothing more private than itself (page_reach.h): its origin's address
//   space, told by ConnectionOpened, bounds what it may select (type 10), test against
//   ("testto", or the built-in server) and trace; every connection its requests make meets
//   the same rule through the engine's address gate (its messages, file requests and tests
//   run under its PageReach). With an allow-list of test servers (SetAllowedServers), a page
//   may select or test against only those, and those whatever its origin. A refused target
//   is logged and written to standard error; a test gets the invalid-parameter answer and the
//   three closing messages, a selection changes nothing.
// - Stop means stop: BeginStop ends delays, terminates running tests through the engine
//   (they end with status 9 and send the page the messages of a terminated test) and keeps
//   new tests from starting.
// - A test lives as long as its page: when the connection that asked for the running test
//   closes (a reload, a closed tab, a page that cancels), the test is terminated, so that the
//   next page's test finds the slot free.
//
// Ownership: the instance owns the connection records, the test table and its worker threads,
// which its destructor joins (a running test is waited for). Hooks are set before messages
// arrive. Thread safety: HandlePageMessage, SendMessage, ConnectionClosed and BeginStop may be
// called from any thread. Failure: malformed messages are logged and dropped; nothing here
// ends the process.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/connection_records.h"
#include "agent/page_message.h"
#include "agent/page_reach.h"
#include "agent/thread_group.h"
#include "agent/wrapper_registry.h"
#include "base/thread_annotations.h"

namespace zorvi::agent {

// A page connection's Origin header as the rule needs it: none (a local program), or the host
// it names ("" when it names none, as "null" does).
struct PageOrigin {
  bool present = false;
  std::string host;
};

// Takes a message to the page connection with that id.
using OutgoingRouter = std::function<void(int connection_id, const std::string& text)>;

class VarnTestInstance {
 public:
  static constexpr size_t kMaxFileRequests = 4;
  static constexpr int kTestSlotWaitMs = 1000;
  static constexpr size_t kMaxWaitingTests = 8;
  static constexpr int32_t kMaxEchoDelayMs = 60000;

  // Type 11: a file request of a connection (runs on the connection's thread; start a worker
  // with StartWorker for anything slow).
  using FileRequestHandler = std::function<void(
      VarnTestInstance& instance, const ConnectionRecord& record, const std::string& request)>;
  // Messages to a connection that selected the log server go here as well, as RoutedText.
  using LogUploader =
      std::function<void(const ConnectionRecord& record, const std::string& routed_text)>;

  explicit VarnTestInstance(OutgoingRouter router, TestRegistry registry = {});
  virtual ~VarnTestInstance();
  VarnTestInstance(const VarnTestInstance&) = delete;
  VarnTestInstance& operator=(const VarnTestInstance&) = delete;

  // A message from a connection. Ids below 1 are given to no connection: such a message is
  // logged ("Handle Message = %s without WebSocket") and dropped.
  void HandlePageMessage(int connection_id, std::string_view text);
  void SendMessage(int socket_id, const std::string& text);
  void SendToSession(const ConnectionRecord& record, const std::string& text);
  void SelectServer(int socket_id, std::string_view field1, std::string_view field2);

  // A connection has opened (before its first message, on its thread): its origin's address
  // space is looked up once, for all its requests.
  void ConnectionOpened(int socket_id, const PageOrigin& origin) EXCLUDES(reach_mutex_);
  // The connection is gone (its session has ended).
  void ConnectionClosed(int socket_id) EXCLUDES(closed_mutex_, slot_mutex_, reach_mutex_);
  // The agent stops: see the rules above. Returns at once.
  void BeginStop() EXCLUDES(slot_mutex_);
  // Waits at most timeout_ms for the test and file threads to end; true when none runs.
  bool WaitForWorkers(int timeout_ms) { return workers_.WaitIdle(timeout_ms); }

  // Test servers a page may select or test against ("host" or "host:port"); empty: any.
  // Set before messages arrive.
  void SetAllowedServers(std::vector<std::string> servers) {
    allowed_servers_ = std::make_shared<const ServerList>(std::move(servers));
  }
  bool ServerAllowed(std::string_view server) const;
  // What the connection may reach (a connection that never opened: everything).
  std::shared_ptr<const PageReach> ReachOf(int socket_id) const EXCLUDES(reach_mutex_);
  // The engine gate for the connection's requests: its PageReach, or one that allows
  // everything for an unrestricted page.
  engine::AddressGatePtr GateOf(int socket_id) const;
  // Checks a target the connection's page names (what: "Test server", "Route address", ...;
  // list_applies: see CheckTarget). False, written to standard error and the agent log, when
  // it is refused.
  bool TargetAllowed(int socket_id, std::string_view server, const char* what,
                     bool list_applies = true) const;
  // Replaces the name lookups of origins and targets (set before messages arrive).
  void SetLookupsForTesting(AddressLookup origins, TargetLookup targets) {
    origin_lookup_ = std::move(origins);
    target_lookup_ = std::move(targets);
  }

  // A file request may start (false: kMaxFileRequests run already); EndFileRequest when done.
  bool TryBeginFileRequest();
  void EndFileRequest() { file_requests_.fetch_sub(1); }

  void SetFileRequestHandler(FileRequestHandler handler) { file_handler_ = std::move(handler); }
  // uploader is called for records whose server equals log_server.
  void SetLogUploader(std::string log_server, LogUploader uploader);

  ConnectionRecords& records() { return records_; }
  TestRegistry& registry() { return registry_; }
  // Runs fn on a worker thread that the instance joins before it goes.
  bool StartWorker(std::function<void()> fn) { return workers_.Start(std::move(fn)); }
  // Waits for every test and file thread started so far (for tests and orderly stops).
  void JoinWorkers() { workers_.JoinAll(); }
  size_t running_workers() const { return workers_.running(); }
  bool stopping() const { return stopping_.load(); }

 private:
  void Dispatch(const ConnectionRecord& record, const PageMessage& message);
  void StartTest(const ConnectionRecord& record, const PageMessage& message);
  void TestThread(const TestRequest& request);
  // Takes the test slot (waiting up to kTestSlotWaitMs), runs TestThread under the page's
  // address gate, frees the slot.
  void RunInSlot(const TestRequest& request, const engine::AddressGatePtr& gate)
      EXCLUDES(slot_mutex_);
  // The busy text or another engine error, then the three closing messages.
  void RefuseTest(int socket_id, int32_t error);
  void DelayedEcho(int socket_id, const PageHeader& header);
  void SendPreparedText(int socket_id);

  OutgoingRouter router_;
  TestRegistry registry_;
  ConnectionRecords records_;
  FileRequestHandler file_handler_;
  std::string log_server_;
  LogUploader log_uploader_;
  std::shared_ptr<const ServerList> allowed_servers_ = std::make_shared<const ServerList>();
  AddressLookup origin_lookup_;
  TargetLookup target_lookup_;
  mutable Mutex reach_mutex_;
  std::map<int, std::shared_ptr<const PageReach>> reach_ GUARDED_BY(reach_mutex_);
  std::atomic<bool> stopping_{false};
  // The one test slot, and the test threads that are waiting for it or hold it.
  Mutex slot_mutex_;
  CondVar slot_free_;
  bool slot_taken_ GUARDED_BY(slot_mutex_) = false;
  // The connection whose test holds the slot (-1: none), and whether that page has gone; while
  // it has, the engine ends every test at once (the rest of a two-direction run included).
  int slot_socket_id_ GUARDED_BY(slot_mutex_) = -1;
  bool slot_page_gone_ GUARDED_BY(slot_mutex_) = false;
  std::atomic<size_t> test_threads_{0};
  std::atomic<size_t> file_requests_{0};
  Mutex closed_mutex_;
  // Closed connections whose dropped message has not been logged yet (bounded).
  std::set<int> closed_ids_ GUARDED_BY(closed_mutex_);
  // Last member: its destructor joins the workers before anything above goes.
  ThreadGroup workers_;
};

}  // namespace zorvi::agent
