// One record per page connection that has sent a message: the server its file requests use,
// its proxy flag and when it was last active. A record goes with its connection, or after 180
// seconds of silence; the connection's next message makes a fresh one.
//
// Beside the records, what each connection settled in its version exchange (PageVersion). It
// lasts as long as the connection, whatever its silences: a page checks the version when it
// connects and may run its first test minutes later, and that test's audit header and the
// page's "may the test proceed" must still see the outcome. No other connection sees it.
//
// Records are reached by socket id and copied out under the list's lock, so no caller holds a
// pointer into a record that another thread may expire.
// Thread safety: any thread. Time comes from the Clock seam (platform::NowSeconds).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace zorvi::agent {

inline constexpr int64_t kRecordExpirySeconds = 180;

struct ConnectionRecord {
  std::string server;  // host[:port] for file requests; empty until selected
  uint8_t proxy_flag = 0;
  int socket_id = -1;
  int64_t last_activity = 0;  // seconds
};

// The outcome of a connection's version exchange (page type 09, code 249).
struct PageVersion {
  int number = 0;  // the agent's version number once the page asked for it (546), 0 before
  int lowest = 0;  // the page's compatible range from its last code-249 request
  int highest = 0;
  bool may_proceed = false;  // a declined update still lets this page's tests run
};

class ConnectionRecords {
 public:
  // A copy of the record (its activity refreshed first), or nullopt; a negative id is nullopt.
  std::optional<ConnectionRecord> Find(int socket_id);
  // Find, else create {"", 0, id, now}; then drop expired records. Refreshes the activity.
  // A negative id gets a record that is not kept.
  ConnectionRecord Get(int socket_id);
  void Expire();

  // Updates of one field; false when the record does not exist.
  bool SetServer(int socket_id, const std::string& server);
  bool SetProxyFlag(int socket_id, uint8_t flag);
  bool Touch(int socket_id);
  // The connection has gone: its record and its version go; false when it had no record.
  bool Remove(int socket_id);

  // The connection's version exchange so far (all 0 and false before one).
  PageVersion Version(int socket_id) const;
  // A negative id keeps nothing.
  void SetVersion(int socket_id, const PageVersion& version);

  size_t size() const;
  // A copy of every record (for tests and diagnostics).
  std::vector<ConnectionRecord> Snapshot() const;

 private:
  ConnectionRecord* FindLocked(int socket_id) REQUIRES(mutex_);
  void ExpireLocked(int64_t now) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::list<ConnectionRecord> records_ GUARDED_BY(mutex_);
  std::map<int, PageVersion> versions_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::agent
