/*
 * Keeps per-connection records in a list and settled page versions in a separate map keyed by
 * socket id, both under one mutex; the public methods lock it and call the Locked helpers. Lookups
 * hand out copies, so callers never hold pointers into the list. Expiry drops only idle records; a
 * version stays until Remove or a later SetVersion.
 */
#include "agent/connection_records.h"

#include "platform/clock.h"

namespace zorvi::agent {

ConnectionRecord* ConnectionRecords::FindLocked(int socket_id) {
  // Negative ids never match, so they are never found.
  if (socket_id < 0) return nullptr;
  for (ConnectionRecord& r : records_) {
    if (r.socket_id == socket_id) return &r;
  }
  return nullptr;
}

void ConnectionRecords::ExpireLocked(int64_t now) {
  records_.remove_if(
      [now](const ConnectionRecord& r) { return now - r.last_activity > kRecordExpirySeconds; });
}

std::optional<ConnectionRecord> ConnectionRecords::Find(int socket_id) {
  MutexLock lock(&mutex_);
  ConnectionRecord* r = FindLocked(socket_id);
  if (r == nullptr) return std::nullopt;
  // Finding a record counts as activity and postpones its expiry.
  r->last_activity = platform::NowSeconds();
  return *r;
}

ConnectionRecord ConnectionRecords::Get(int socket_id) {
  MutexLock lock(&mutex_);
  const int64_t now = platform::NowSeconds();
  // A connection without a readable socket number gets a record for this message only: it
  // could never be found again and would only pile up until it expired.
  if (socket_id < 0) return ConnectionRecord{"", 0, socket_id, now};
  ConnectionRecord* r = FindLocked(socket_id);
  if (r != nullptr) {
    r->last_activity = now;
  } else {
    records_.push_back(ConnectionRecord{"", 0, socket_id, now});
  }
  // Expiry runs here and in Expire, so records of closed connections stay until some later Get or
  // Expire.
  ExpireLocked(now);
  // The record itself was just refreshed, so it survives the expiry.
  return *FindLocked(socket_id);
}

void ConnectionRecords::Expire() {
  MutexLock lock(&mutex_);
  ExpireLocked(platform::NowSeconds());
}

bool ConnectionRecords::SetServer(int socket_id, const std::string& server) {
  MutexLock lock(&mutex_);
  ConnectionRecord* r = FindLocked(socket_id);
  if (r == nullptr) return false;
  r->server = server;
  return true;
}

bool ConnectionRecords::SetProxyFlag(int socket_id, uint8_t flag) {
  MutexLock lock(&mutex_);
  ConnectionRecord* r = FindLocked(socket_id);
  if (r == nullptr) return false;
  r->proxy_flag = flag;
  return true;
}

bool ConnectionRecords::Touch(int socket_id) {
  MutexLock lock(&mutex_);
  ConnectionRecord* r = FindLocked(socket_id);
  if (r == nullptr) return false;
  r->last_activity = platform::NowSeconds();
  return true;
}

bool ConnectionRecords::Remove(int socket_id) {
  MutexLock lock(&mutex_);
  // The version is erased even when no record exists for the id.
  versions_.erase(socket_id);
  const size_t before = records_.size();
  records_.remove_if([socket_id](const ConnectionRecord& r) { return r.socket_id == socket_id; });
  return records_.size() != before;
}

PageVersion ConnectionRecords::Version(int socket_id) const {
  MutexLock lock(&mutex_);
  const auto it = versions_.find(socket_id);
  // An id with no settled version gives a default PageVersion.
  return it == versions_.end() ? PageVersion{} : it->second;
}

void ConnectionRecords::SetVersion(int socket_id, const PageVersion& version) {
  // Negative ids are ignored, matching Get, which never stores them.
  if (socket_id < 0) return;
  MutexLock lock(&mutex_);
  versions_.insert_or_assign(socket_id, version);
}

std::vector<ConnectionRecord> ConnectionRecords::Snapshot() const {
  MutexLock lock(&mutex_);
  return std::vector<ConnectionRecord>(records_.begin(), records_.end());
}

size_t ConnectionRecords::size() const {
  MutexLock lock(&mutex_);
  return records_.size();
}

}  // namespace zorvi::agent
