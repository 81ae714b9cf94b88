// VarnTestInstance: the agent's one orchestrator.
//
// Every complete text message from a page arrives here as "Skt=<socket>>" + message, on the
// thread of the connection that sent it. The instance keeps a record per connection, reads the
// page header and answers the small requests at once (state, version exchange, server
// selection, delayed echo, version query, the prepared test text); a test request starts a
// test thread that builds the wrapper named by "testtype" and runs it. Everything sent to a
// page goes out through SendMessage, which puts the routing prefix back and hands the text to
// the outgoing router.
//
// Ownership: the instance owns the connection records, the test table and its worker threads,
// which its destructor joins (a running test is waited for). Hooks are set before messages
// arrive. Thread safety: HandlePageMessage and SendMessage may be called from any thread.
// Failure: malformed messages are logged and dropped; nothing here ends the process.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "agent/connection_records.h"
#include "agent/page_message.h"
#include "agent/test_registry.h"
#include "agent/thread_group.h"

namespace zorvi::agent {

// Receives "Skt=<socket>>" + message for the listeners.
using OutgoingRouter = std::function<void(const std::string& routed_text)>;

class VarnTestInstance {
 public:
  // Type 11: a file request of a connection (runs on the connection's thread; start a worker
  // with StartWorker for anything slow).
  using FileRequestHandler = std::function<void(
      VarnTestInstance& instance, const ConnectionRecord& record, const std::string& request)>;
  // Messages to a connection that selected the log server go here as well, routing prefix
  // included.
  using LogUploader =
      std::function<void(const ConnectionRecord& record, const std::string& routed_text)>;

  explicit VarnTestInstance(OutgoingRouter router, TestRegistry registry = {});
  virtual ~VarnTestInstance();
  VarnTestInstance(const VarnTestInstance&) = delete;
  VarnTestInstance& operator=(const VarnTestInstance&) = delete;

  void HandlePageMessage(const std::string& text);
  void SendMessage(int socket_id, const std::string& text);
  void SendToSession(const ConnectionRecord& record, const std::string& text);
  void SelectServer(int socket_id, std::string_view field1, std::string_view field2);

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
  void HandleHeader(const ConnectionRecord& record, const std::string& message,
                    const PageHeader& header);
  void StartTest(const ConnectionRecord& record, const std::string& message);
  void TestThread(const TestRequest& request);
  void DelayedEcho(int socket_id, const PageHeader& header);
  void SendPreparedText(int socket_id);

  OutgoingRouter router_;
  TestRegistry registry_;
  ConnectionRecords records_;
  FileRequestHandler file_handler_;
  std::string log_server_;
  LogUploader log_uploader_;
  std::atomic<bool> stopping_{false};
  // Last member: its destructor joins the workers before anything above goes.
  ThreadGroup workers_;
};

}  // namespace zorvi::agent
