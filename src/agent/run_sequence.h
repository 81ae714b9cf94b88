// CVarnTest: the base of every test wrapper and the run sequence that drives it.
//
// The test thread constructs a wrapper from the page's request, calls Run() and destroys it.
// Run takes the request's sid and test server, starts the interface-type probe, switches the
// engine's
// configuration file off, starts the engine log and calls RunTest: InitTest, StartTest, the
// start message, then rounds that turn the engine status into page messages until a final
// status. The wrapper's TestComplete reports results and ends with the audit and report-id
// messages, for which the base offers helpers.
//
// Between rounds: a wrapper whose values all change with a bump of engine::TestChanges()
// (NotifiesChanges) is waited for until it changes, except that the round still comes every
// 2 ms while the status repeats its message (1, 2, 3, 6) and as the second turns while the
// progress message may be due for its once-a-second repeat; so a change reaches the page at
// once and an idle test costs no wake-ups; a progress that moves with data or time
// (MsToProgressStep) is read when its next step is reached, no sooner than the 2 ms tick for a
// step that only time brings. Any other wrapper gets one
// round every 2 ms.
//
// Ownership: the wrapper owns its engine tests; the base owns the probe thread and joins it in
// its destructor. Thread safety: a wrapper is used by its test thread only; SendToPage may run
// concurrently with other senders (the session serialises writes).
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "agent/wrapper_request.h"

namespace zorvi::agent {

class VarnTestInstance;

// Message headers of the run sequence.
inline constexpr const char* kProgressHeader = "%%010100010401020023";
inline constexpr const char* kStartHeader = "%%010100010100020000";
inline constexpr const char* kStatusInitialisingMsg = "%%010100010100000000";
inline constexpr const char* kStatusConnectingMsg = "%%010100010200000000";
inline constexpr const char* kStatusWaitingMsg = "%%010100010300000000";
inline constexpr const char* kAuditHeader = "%%010100015001020000&ad=";
inline constexpr const char* kReportIdHeader = "%%030100012001020000";

// Progress percentages are sent as three digits ("037").
inline constexpr int kPercentWidth = 3;

// The round's tick while a status repeats its message, and for wrappers that do not notify.
inline constexpr uint32_t kRoundMs = 2;
// The longest wait of a notifying wrapper's round: a wrapper that notifies wrongly is still
// read once a second.
inline constexpr uint32_t kLongestNotifiedWaitMs = 1000;

// The most a notifying wrapper's round waits for a change at this status, given the time
// until the progress message's repeat is due (0: due now).
uint32_t NotifiedRoundWaitMs(int status, uint32_t ms_to_repeat);

// The built-in test server, used when a page names none: loopback, never a remote host.
inline constexpr const char* kDefaultTestServer = "127.0.0.1";

class CVarnTest {
 public:
  explicit CVarnTest(const TestRequest& request);
  virtual ~CVarnTest();
  CVarnTest(const CVarnTest&) = delete;
  CVarnTest& operator=(const CVarnTest&) = delete;

  // The operations through which the run sequence drives a wrapper (wrappers override the
  // first five; progress and result texts are built from the others).
  virtual int InitTest(const std::string& sid) = 0;
  virtual int StartTest() = 0;
  virtual int GetProgress() = 0;
  virtual int GetStatus() = 0;
  virtual void TestComplete() = 0;
  virtual int GetCurrentBandwidth() { return -1; }
  virtual std::string GetProgressFields() { return ""; }
  virtual std::string GetProgressData() { return ""; }
  virtual std::string GetResultFields() { return ""; }
  virtual std::string FormatPercent(int n);
  virtual std::string GetProgressText() { return ""; }
  virtual std::string GetStartText() { return ""; }
  // True when GetStatus, GetProgress and GetProgressText change only together with a bump of
  // engine::TestChanges() (written before the bump): the run sequence then sleeps until a
  // change instead of reading them every 2 ms. A wrapper that derives any of them from a clock
  // or from values the engine does not watch keeps the default.
  virtual bool NotifiesChanges() { return false; }
  // For a notifying wrapper whose progress also moves with time or data (a percent of data
  // time, say): arranges that its next step bumps engine::TestChanges() where it can, and
  // answers the milliseconds until a step that only time brings, or -1 when every step bumps.
  // While testing, the round's wait ends then. Called once per round, before the wait.
  virtual int MsToProgressStep() { return -1; }

  void Run();
  int RunTest(const std::string& sid);
  void SendToPage(const std::string& text);

  // Sends "%%010100015001020000&ad=" + the engine log's report text, when it is not empty.
  void AuditMessage();
  // With a group id (not -1): "%%030100012001020000repid=<id>&gid=<gid>&ct=<ct>&pxy=<0|1>";
  // without: lead + "0100012001020000&repid=<id>" (lead "03", or "02" for VoIP and DHCP).
  void ReportIdMessage(int report_id, int group_id, const std::string& conn_type,
                       const char* lead = "03");
  // ConnTypeText of the engine's connection type.
  std::string ConnType() const;

  const std::string& message() const { return message_; }
  const std::string& test_server() const { return test_server_; }
  const std::string& sid() const { return sid_; }
  int socket_id() const { return socket_id_; }
  uint8_t proxy_flag() const { return proxy_flag_; }
  // The version number the asking page settled (0 before its version exchange): the audit
  // header shows it.
  int version_number() const { return version_number_; }

 protected:
  std::string engine_server_;
  uint8_t proxy_flag_ = 0;
  int socket_id_ = -1;
  std::string message_;
  std::string test_server_ = kDefaultTestServer;
  VarnTestInstance* instance_ = nullptr;
  std::string sid_ = "-";
  int version_number_ = 0;

 private:
  void SendProgress(int progress, std::string* last_text, int64_t* second_mark);
  // Ends a round: sleeps the 2 ms tick, or for a notifying wrapper waits until the engine's
  // sequence moves on from seen or the status's bound has passed.
  void WaitForNextRound(int status, uint64_t seen, int64_t second_mark);

  // The request's sid and test server, which Run takes over.
  std::string requested_sid_;
  std::string requested_server_;
  std::thread probe_;
};

}  // namespace zorvi::agent
