// One record per page connection that has sent a message: the server its file requests use,
// its proxy flag and when it was last active. A record goes with its connection, or after 180
// seconds of silence; the connection's next message makes a fresh one.
//
// Records are reached by socket id and copied out under the list's lock, so no caller holds a
// pointer into a record that another thread may expire.
// Thread safety: any thread. Time comes from the Clock seam (platform::NowSeconds).
#pragma once

#include <cstdint>
#include <list>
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
  // The connection has gone; false when it had no record.
  bool Remove(int socket_id);

  size_t size() const;
  // A copy of every record (for tests and diagnostics).
  std::vector<ConnectionRecord> Snapshot() const;

 private:
  ConnectionRecord* FindLocked(int socket_id) REQUIRES(mutex_);
  void ExpireLocked(int64_t now) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::list<ConnectionRecord> records_ GUARDED_BY(mutex_);
};

}  // namespace zorvi::agent
